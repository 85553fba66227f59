// SPDX-License-Identifier: MIT
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Speaks `text` with espeak-ng into `dir` as 16 kHz mono 16-bit WAV (converted by sox) and
// returns the file's path; empty on failure, with the reason in `error` when given. sox
// dithers the conversion; -R fixes its seed, so every run decodes the same samples.
inline QString synthesiseSpeech(const QTemporaryDir& dir, const QString& name, const QString& text,
                                QString* error = nullptr)
{
    const QString raw = dir.filePath(name + ".22k.wav");
    const QString out = dir.filePath(name + ".wav");
    for (const QStringList& command :
         {QStringList{"espeak-ng", "-v", "en-us", "-w", raw, text},
          QStringList{"sox", "-R", raw, "-r", "16000", "-c", "1", "-b", "16", out, "pad", "0.3", "0.3"}}) {
        QProcess p;
        p.start(command.first(), command.mid(1));
        if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            if (error)
                *error = QStringLiteral("%1 failed: %2")
                             .arg(command.first(), QString::fromLocal8Bit(p.readAllStandardError()));
            return QString();
        }
    }
    return out;
}
