// SPDX-License-Identifier: MIT
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <csignal>

// Drives one target editor (target_editor.py on GTK 3, or target_editor_qt) over its
// standard input.
class TargetEditor {
public:
    static constexpr int kWaitMs = 5000;

    // `program` is target_editor.py (run with the system's Python, which has GTK) or the
    // built Qt editor.
    TargetEditor(const QString& program,
                 const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
    {
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (program.endsWith(QLatin1String(".py")))
            m_process.start(QStringLiteral("/usr/bin/python3"), {program});
        else
            m_process.start(program, {});
    }
    ~TargetEditor()
    {
        if (m_process.state() != QProcess::NotRunning) {
            ::kill(pid(), SIGCONT);
            m_process.closeWriteChannel();
            if (!m_process.waitForFinished(2000))
                m_process.kill();
            m_process.waitForFinished(2000);
        }
    }

    bool waitReady() { return readReply().contains(QStringLiteral("ready")); }
    qint64 pid() const { return m_process.processId(); }

    QJsonObject command(const QJsonObject& command)
    {
        m_process.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
        return readReply();
    }
    QJsonObject set(const QString& text) { return command({{"cmd", "set"}, {"text", text}}); }
    QJsonObject select(int start, int end)
    {
        return command({{"cmd", "select"}, {"start", start}, {"end", end}});
    }
    QJsonObject caret(int at) { return command({{"cmd", "caret"}, {"at", at}}); }
    QString text() { return command({{"cmd", "get"}}).value(QStringLiteral("text")).toString(); }
    void present() { command({{"cmd", "present"}}); }

private:
    QJsonObject readReply()
    {
        QElapsedTimer clock;
        clock.start();
        while (!m_process.canReadLine() && clock.elapsed() < kWaitMs) {
            // Keep our own event loop turning: the editor may be asking us for the clipboard.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            m_process.waitForReadyRead(20);
        }
        if (!m_process.canReadLine())
            return {};
        return QJsonDocument::fromJson(m_process.readLine()).object();
    }

    QProcess m_process;
};
