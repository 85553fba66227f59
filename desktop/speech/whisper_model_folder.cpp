// SPDX-License-Identifier: MIT
#include "desktop/speech/whisper_model_folder.h"

#include <QDir>
#include <QFileInfo>

QStringList missingWhisperModelFiles(const QString& folder)
{
    const QDir dir(folder);
    QStringList missing;
    for (const char* name : {"config.json", "model.safetensors"})
        if (!QFileInfo(dir.filePath(QLatin1String(name))).isFile())
            missing << QLatin1String(name);
    if (!QFileInfo(dir.filePath(QStringLiteral("tokenizer.json"))).isFile() &&
        !QFileInfo(dir.filePath(QStringLiteral("vocab.json"))).isFile())
        missing << QStringLiteral("vocab.json");
    return missing;
}

QString whisperDescription(const QString& modelFolder)
{
    const QFileInfo folder(modelFolder);
    QString name = folder.fileName();
    // A hub snapshot folder (models--ORG--NAME/snapshots/COMMIT) is named after its commit:
    // name the model instead.
    const QFileInfo snapshots(folder.path());
    const QString repo = QFileInfo(snapshots.path()).fileName();
    if (snapshots.fileName() == QLatin1String("snapshots") && repo.startsWith(QLatin1String("models--")))
        name = repo.mid(8).section(QStringLiteral("--"), -1);
    return QStringLiteral("Whisper, %1 model").arg(name);
}
