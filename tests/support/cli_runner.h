// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <optional>

// A private home directory for one test: HOME points into a fresh temporary directory,
// VORNIK_CONFIG_PATH is unset unless setConfigPath() is called. apply() changes this
// process's environment (for code under test in-process); environment() gives the same
// for a child process.
class TempHome {
public:
    TempHome();
    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path(); }
    // The file the configuration store uses with this environment.
    QString configPath() const;
    void setConfigPath(const QString& path) { m_configPath = path; }
    // Writes `json` to configPath(), creating its directory.
    bool writeConfigFile(const QByteArray& json) const;
    // {"serverURL": ..., "token": ...} at configPath().
    bool writeConfig(const QString& serverURL, const QString& token) const;
    QProcessEnvironment environment() const;
    void apply() const;

private:
    QTemporaryDir m_dir;
    std::optional<QString> m_configPath;
};

struct RunResult {
    int exitCode = -1;
    bool crashed = false;
    bool timedOut = false;
    QByteArray out;
    QByteArray err;
};

// The built `tolvane` executable.
QString tolvaneBinary();

// Runs `tolvane` with `arguments` in `environment` and collects its output.
RunResult runTolvane(const QStringList& arguments, const QProcessEnvironment& environment,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));
