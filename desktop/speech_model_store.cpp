// SPDX-License-Identifier: MIT
#include "desktop/speech_model_store.h"

#include <QDir>
#include <QFileInfo>

namespace {

bool readable(const QDir& dir, const QString& file)
{
    const QFileInfo info(dir.filePath(file));
    return info.isFile() && info.isReadable();
}

} // namespace

std::optional<QString> speechModelFolderProblem(const QString& folder)
{
    const QFileInfo info(folder);
    if (folder.isEmpty() || !info.isDir())
        return QStringLiteral("%1 is not a folder").arg(folder.isEmpty() ? QStringLiteral("\"\"") : folder);
    const QDir dir(folder);
    if (!readable(dir, QStringLiteral("config.json")))
        return QStringLiteral("%1 has no config.json").arg(folder);
    if (!readable(dir, QStringLiteral("model.safetensors")) &&
        !readable(dir, QStringLiteral("model.safetensors.index.json")))
        return QStringLiteral("%1 has no model.safetensors").arg(folder);
    if (!readable(dir, QStringLiteral("tokenizer.json")) &&
        !(readable(dir, QStringLiteral("vocab.json")) && readable(dir, QStringLiteral("merges.txt"))))
        return QStringLiteral("%1 has no tokenizer (tokenizer.json, or vocab.json and merges.txt)")
            .arg(folder);
    return std::nullopt;
}
