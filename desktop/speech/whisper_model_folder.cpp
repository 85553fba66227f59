// SPDX-License-Identifier: MIT
#include "desktop/speech/whisper_model_folder.h"

#include <QDir>
#include <QFileInfo>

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
