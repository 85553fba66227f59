// SPDX-License-Identifier: MIT
#include "tests/support/cli_runner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

TempHome::TempHome() = default;

QString TempHome::configPath() const
{
    if (m_configPath && !m_configPath->isEmpty()) {
        return QFileInfo(*m_configPath).absoluteFilePath();
    }
    return QDir(m_dir.path()).filePath(QStringLiteral(".fennick/config.json"));
}

bool TempHome::writeConfigFile(const QByteArray& json) const
{
    const QString file = configPath();
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile f(file);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(json) == json.size();
}

bool TempHome::writeConfig(const QString& serverURL, const QString& token) const
{
    const QByteArray json =
        "{\"serverURL\": \"" + serverURL.toUtf8() + "\", \"token\": \"" + token.toUtf8() + "\"}";
    return writeConfigFile(json);
}

QProcessEnvironment TempHome::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), m_dir.path());
    if (m_configPath) {
        env.insert(QStringLiteral("VORNIK_CONFIG_PATH"), *m_configPath);
    } else {
        env.remove(QStringLiteral("VORNIK_CONFIG_PATH"));
    }
    return env;
}

void TempHome::apply() const
{
    qputenv("HOME", QFile::encodeName(m_dir.path()));
    if (m_configPath) {
        qputenv("VORNIK_CONFIG_PATH", QFile::encodeName(*m_configPath));
    } else {
        qunsetenv("VORNIK_CONFIG_PATH");
    }
}

QString tolvaneBinary()
{
    QString dir = qEnvironmentVariable("TOLVANE_BINARY_DIR");
#ifdef TOLVANE_BINARY_DIR
    if (dir.isEmpty()) {
        dir = QStringLiteral(TOLVANE_BINARY_DIR);
    }
#endif
    return QDir(dir).filePath(QStringLiteral("app/tolvane"));
}

RunResult runTolvane(const QStringList& arguments, const QProcessEnvironment& environment,
                     std::chrono::milliseconds timeout)
{
    RunResult result;
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(tolvaneBinary(), arguments);
    if (!process.waitForStarted(10000)) {
        result.err = process.errorString().toUtf8();
        return result;
    }
    process.closeWriteChannel();
    if (!process.waitForFinished(static_cast<int>(timeout.count()))) {
        result.timedOut = true;
        process.kill();
        process.waitForFinished(5000);
    }
    result.crashed = process.exitStatus() == QProcess::CrashExit;
    result.exitCode = process.exitCode();
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}
