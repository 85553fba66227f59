// SPDX-License-Identifier: MIT
#pragma once

// Process set-up shared by the window tests: the configuration file and the user
// settings live in a private temporary directory for the whole run (the configuration's
// location is fixed at its first use, so it is set before anything else runs).

#include "config/agent_config.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace ShellTestEnv {

inline QTemporaryDir& dir()
{
    static QTemporaryDir d;
    return d;
}

inline QString configPath()
{
    return dir().filePath("fennick/config.json");
}

inline void setUp()
{
    qputenv("VORNIK_CONFIG_PATH", configPath().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", dir().filePath("xdg").toLocal8Bit());
    qputenv("HOME", dir().filePath("home").toLocal8Bit());
}

inline void writeConfig(const AgentConfig& config)
{
    QVERIFY(!config.save().has_value());
}

inline void removeConfig()
{
    QFile::remove(configPath());
}

} // namespace ShellTestEnv

// main() for a window test: private files first, then the application.
#define SHELL_TEST_MAIN(TestClass)                                                                           \
    int main(int argc, char** argv)                                                                          \
    {                                                                                                        \
        ShellTestEnv::setUp();                                                                               \
        QApplication app(argc, argv);                                                                        \
        app.setOrganizationName("tolvane-tests");                                                            \
        app.setApplicationName(#TestClass);                                                                  \
        TestClass test;                                                                                      \
        return QTest::qExec(&test, argc, argv);                                                              \
    }
