# SPDX-License-Identifier: MIT
# tolvane_add_test(NAME <name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>]
#                  [DESKTOP] [TIMEOUT <seconds>])
#
# Builds one Qt Test executable and registers it with ctest. DESKTOP tests run inside
# tests/support/desktop-session.sh (Xvfb, a D-Bus session with the accessibility bus and
# openbox); the others run with QT_QPA_PLATFORM=offscreen. Every test runs in
# tests/support/private-home.sh: a new HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR of its own.
# Label "sanitize" marks the tests the sanitizer build runs.
function(tolvane_add_test)
  cmake_parse_arguments(T "DESKTOP" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE Qt6::Test tolvane_warnings ${T_LIBS})
  target_compile_definitions(${T_NAME} PRIVATE
    TOLVANE_BINARY_DIR="${PROJECT_BINARY_DIR}"
    TOLVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_DESKTOP)
    add_test(NAME ${T_NAME}
      COMMAND ${PROJECT_SOURCE_DIR}/tests/support/private-home.sh
              ${PROJECT_SOURCE_DIR}/tests/support/desktop-session.sh $<TARGET_FILE:${T_NAME}>)
    set(env "QT_QPA_PLATFORM=xcb")
  else()
    add_test(NAME ${T_NAME} COMMAND ${PROJECT_SOURCE_DIR}/tests/support/private-home.sh $<TARGET_FILE:${T_NAME}>)
    set(env "QT_QPA_PLATFORM=offscreen")
  endif()
  set_tests_properties(${T_NAME} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    LABELS "${T_LABELS}"
    ENVIRONMENT "${env};TOLVANE_BINARY_DIR=${PROJECT_BINARY_DIR};TOLVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
