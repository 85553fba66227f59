#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks what `cmake --install` lays out and what `cpack -G DEB` makes of it: the files a
# desktop needs in their places, a valid desktop entry that handles vornik: links, icons
# of the sizes their folders promise, and a package that names its dependencies.
#
#   check_package.sh BUILD_DIR
set -uo pipefail

build="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/tolvane-package.XXXXXX")"
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
pass() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }
check() { local what="$1"; shift; if "$@"; then pass; else fail "$what"; fi; }

# --- cmake --install -----------------------------------------------------------------
if ! DESTDIR="$work/root" cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "FAIL: cmake --install"
  exit 1
fi
root="$work/root/usr"
for f in bin/tolvane bin/tolvane-server; do
  check "$f is an installed program" test -x "$root/$f"
done
desktop="$root/share/applications/org.tolvane.Tolvane.desktop"
check "the desktop entry is installed under the application id" test -f "$desktop"
old_desktop="$root/share/applications/tolvane.desktop"
check "the old desktop entry name still works" grep -qx 'Exec=tolvane %u' "$old_desktop"
check "the old desktop entry is in no menu" grep -qx 'NoDisplay=true' "$old_desktop"
check "the old desktop entry handles vornik: links" grep -qx 'MimeType=x-scheme-handler/vornik;' "$old_desktop"
check "the desktop entry handles vornik: links" grep -qx 'MimeType=x-scheme-handler/vornik;' "$desktop"
check "the desktop entry passes the URL to tolvane" grep -qx 'Exec=tolvane %u' "$desktop"
check "the desktop entry names the installed icon" grep -qx 'Icon=tolvane' "$desktop"
if command -v desktop-file-validate >/dev/null; then
  out="$(desktop-file-validate "$desktop" "$old_desktop" 2>&1)"
  check "desktop-file-validate: $out" test -z "$out"
else
  echo "note: desktop-file-validate is missing (Debian package desktop-file-utils); not run"
fi
# AppStream metainfo, as software centres read it: named by the id, launching the entry.
metainfo="$root/share/metainfo/org.tolvane.Tolvane.metainfo.xml"
check "the AppStream metainfo is installed" test -f "$metainfo"
check "the metainfo launches the desktop entry" \
  grep -q '<launchable type="desktop-id">org.tolvane.Tolvane.desktop</launchable>' "$metainfo"
version="$("$root/bin/tolvane" --version 2>/dev/null || true)"
[ -n "$version" ] && check "the metainfo names this release (${version##* })" \
  grep -q "<release version=\"${version##* }\"" "$metainfo"
if command -v appstreamcli >/dev/null; then
  # The project has no public web page yet: AppStream 1.0 warns that the homepage is missing
  # (0.16 does not). Every other issue it reports fails.
  if out="$(appstreamcli validate --no-net "$metainfo" 2>&1)" ||
    { grep -q '^W: .*url-homepage-missing' <<<"$out" &&
      ! grep -E '^[EW]: ' <<<"$out" | grep -qv 'url-homepage-missing'; }; then
    pass
  else
    fail "appstreamcli validate: $out"
  fi
else
  echo "note: appstreamcli is missing (Debian package appstream); the metainfo is not validated"
fi
check "the scalable icon is installed" test -f "$root/share/icons/hicolor/scalable/apps/tolvane.svg"

# Manual pages: installed, rendered without a warning, carrying the version, and naming
# every option that the program's --help names.
for page in tolvane tolvane-server; do
  man_file="$root/share/man/man1/$page.1.gz"
  check "the manual page $page.1.gz is installed" test -f "$man_file"
  [ -f "$man_file" ] || continue
  if command -v man >/dev/null; then
    warnings="$(MANWIDTH=80 man --warnings -E UTF-8 -l "$man_file" 2>&1 >/dev/null)"
    check "$page(1) renders without warnings: $warnings" test -z "$warnings"
    text="$(MANWIDTH=200 man -E UTF-8 -l "$man_file" 2>/dev/null)"
    version="$("$root/bin/$page" --version 2>/dev/null)"
    if [ -n "$version" ]; then
      check "$page(1) names the version ($version)" grep -qF "${version#* }" <<<"$text"
    fi
    # The program's help and, where its commands have one, each command's.
    helps="$("$root/bin/$page" --help 2>/dev/null)"
    if [ "$page" = tolvane-server ]; then
      for command in serve demo "user add" invite migrate; do
        # shellcheck disable=SC2086 # "user add" is two words
        helps+=$'\n'"$("$root/bin/$page" $command --help 2>/dev/null)" || true
      done
    fi
    for option in $(grep -oE -- '(^|[ [,|])--[a-z][a-z-]*' <<<"$helps" | sed 's/^[ [,|]//' | sort -u); do
      check "$page(1) documents $option" grep -qF -- "$option" <<<"$text"
    done
  else
    echo "note: man is missing (Debian package man-db); $page(1) not rendered"
  fi
done

# Every bitmap icon must really be as large as the folder it sits in says.
pngs=("$root"/share/icons/hicolor/*x*/apps/tolvane.png)
if [ -e "${pngs[0]}" ]; then
  for png in "${pngs[@]}"; do
    folder="$(basename "$(dirname "$(dirname "$png")")")"
    actual="$(/usr/bin/python3 -c '
import struct, sys
data = open(sys.argv[1], "rb").read(24)
if data[:8] != b"\x89PNG\r\n\x1a\n":
    print("not-a-png")
else:
    w, h = struct.unpack(">II", data[16:24])
    print("%dx%d" % (w, h))
' "$png")"
    check "$folder icon is $actual" test "$actual" = "$folder"
  done
else
  echo "note: no bitmap icons (rsvg-convert was missing at configure time)"
fi

# --- cpack -G DEB --------------------------------------------------------------------
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack -G DEB"
  exit 1
fi
deb="$(ls "$work"/pkg/tolvane_*.deb 2>/dev/null | head -n 1)"
check "cpack made a .deb" test -n "$deb"
if [ -n "$deb" ]; then
  check "the package is named tolvane" test "$(dpkg-deb -f "$deb" Package)" = tolvane
  depends="$(dpkg-deb -f "$deb" Depends)"
  # Found by dpkg-shlibdeps from the binaries, and the run-time pieces named by the
  # build: each is the package that holds the file on this system (the names differ
  # between Debian releases, such as libatspi2.0-0 and libatspi2.0-0t64).
  libdir="/usr/lib/$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)"
  for file in libQt6Widgets.so.6 libQt6Network.so.6 libxcb-xtest.so.0 libatspi.so.0 libpocketsphinx.so.3 \
              libsqlite3.so.0 libsodium.so.23 libssl.so.3 libcurl.so.4 qt6/plugins/platforms/libqxcb.so \
              qt6/plugins/imageformats/libqsvg.so; do
    dep="$(dpkg-query -S "$(readlink -f "$libdir/$file")" 2>/dev/null | head -n 1 | cut -d: -f1)"
    check "a package holds $libdir/$file" test -n "$dep"
    [ -n "$dep" ] && check "Depends names $dep (for $file)" grep -Eq "(^|, )$dep( |,|$)" <<<"$depends"
  done
  for dep in pocketsphinx-en-us at-spi2-core; do
    check "Depends names $dep" grep -Eq "(^|, )$dep( |,|$)" <<<"$depends"
  done
  # Every package named exists in this release.
  read -ra named <<<"$(sed -E 's/\([^)]*\)//g; s/[|,]/ /g' <<<"$depends")"
  known="$(apt-cache show --no-all-versions "${named[@]}" 2>/dev/null | sed -n 's/^Package: //p')"
  for dep in "${named[@]}"; do
    check "$dep is a package of this release" grep -qx "$dep" <<<"$known"
  done
  contents="$(dpkg-deb -c "$deb")"
  for f in ./usr/bin/tolvane ./usr/bin/tolvane-server ./usr/share/applications/org.tolvane.Tolvane.desktop \
           ./usr/share/applications/tolvane.desktop ./usr/share/metainfo/org.tolvane.Tolvane.metainfo.xml \
           ./usr/share/icons/hicolor/scalable/apps/tolvane.svg ./usr/share/doc/tolvane/copyright \
           ./usr/share/man/man1/tolvane.1.gz ./usr/share/man/man1/tolvane-server.1.gz; do
    check "the package holds $f" grep -q " $f\$" <<<"$contents"
  done
  check "nothing is packaged under /usr/local" bash -c '! grep -q " \./usr/local/" <<<"$1"' _ "$contents"
  mkdir "$work/unpacked"
  dpkg-deb -x "$deb" "$work/unpacked"
  check "the packaged tolvane is stripped" bash -c '! readelf -S "$1" | grep -q "\.symtab"' _ "$work/unpacked/usr/bin/tolvane"
  # The command-line modes need no display: with no account the packaged binary says so.
  mkdir "$work/home"
  whoami="$(env -u VORNIK_CONFIG_PATH -u DISPLAY HOME="$work/home" "$work/unpacked/usr/bin/tolvane" --whoami 2>/dev/null)"
  check "the packaged tolvane answers --whoami (got: $whoami)" test "$whoami" = "not signed in"
  # The tray application is a module of its own: without a display it must load and say so.
  app="$(env -u DISPLAY -u QT_QPA_PLATFORM HOME="$work/home" "$work/unpacked/usr/bin/tolvane" 2>&1)"
  check "the packaged tolvane loads its application module (got: $app)" grep -q "no X display" <<<"$app"
fi

# The Whisper backend, where it was built: a package of its own beside the program, so
# the program installs without libtorch.
if [ -f "$build/app/tolvane-whisper.so" ]; then
  whisper_deb="$(ls "$work"/pkg/tolvane-whisper_*.deb 2>/dev/null | head -n 1)"
  check "cpack made the tolvane-whisper package" test -n "$whisper_deb"
  if [ -n "$whisper_deb" ] && [ -n "$deb" ]; then
    whisper_depends="$(dpkg-deb -f "$whisper_deb" Depends)"
    check "tolvane-whisper depends on this tolvane" grep -Eq "(^|, )tolvane \\(= " <<<"$whisper_depends"
    check "tolvane-whisper depends on libtorch ($whisper_depends)" grep -Eq "(^|, )libtorch[0-9.]+" <<<"$whisper_depends"
    check "tolvane-whisper depends on OpenBLAS" grep -Eq "(^|, )libopenblas0-pthread" <<<"$whisper_depends"
    check "tolvane-whisper holds the backend" \
      grep -q " \./usr/lib/tolvane/tolvane-whisper.so\$" <<<"$(dpkg-deb -c "$whisper_deb")"
    check "the tolvane package leaves the backend out" bash -c '! grep -q "tolvane-whisper.so" <<<"$1"' _ "$contents"
    check "the tolvane package does not need libtorch" bash -c '! grep -q "libtorch" <<<"$1"' _ "$depends"
  fi
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
