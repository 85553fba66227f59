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
    if (!readable(dir, QStringLiteral("model.safetensors")))
        return QStringLiteral("%1 has no model.safetensors").arg(folder);
    // Turning tokens into text needs the vocabulary only (merges are for the other way).
    if (!readable(dir, QStringLiteral("tokenizer.json")) && !readable(dir, QStringLiteral("vocab.json")))
        return QStringLiteral("%1 has no tokenizer (tokenizer.json or vocab.json)").arg(folder);
    return std::nullopt;
}

SpeechEngineChoice chooseSpeechEngine(const SpeechSettings& settings, const SpeechModelStore* store,
                                      bool whisperInstalled)
{
    SpeechEngineChoice choice;
    choice.language = settings.language.isEmpty() ? QString::fromLatin1(SpeechSettings::kDefaultLanguage)
                                                  : settings.language;
    if (!whisperInstalled) {
        choice.detail = QStringLiteral("Whisper is not installed on this computer: PocketSphinx answers.");
        return choice;
    }
    if (!settings.folder.isEmpty()) {
        if (const auto problem = speechModelFolderProblem(settings.folder)) {
            choice.detail = *problem + QStringLiteral(": PocketSphinx answers.");
            return choice;
        }
        choice.whisperFolder = settings.folder;
        choice.source = settings.folder;
        choice.detail = QStringLiteral("Whisper answers, with the model in %1.").arg(settings.folder);
        return choice;
    }
    const QList<SpeechModelOffer> offers = store ? store->offers() : QList<SpeechModelOffer>{};
    const auto titleOf = [&offers](const QString& name) {
        for (const SpeechModelOffer& offer : offers)
            if (offer.name == name)
                return offer.title;
        return name;
    };
    if (const auto folder = store ? store->modelFolder(settings.model) : std::nullopt) {
        choice.whisperFolder = *folder;
        choice.source = settings.model;
        choice.detail = QStringLiteral("%1 answers.").arg(titleOf(settings.model));
        return choice;
    }
    // Another model already here answers until the chosen one is.
    for (const SpeechModelOffer& offer : offers) {
        if (const auto folder = store->modelFolder(offer.name)) {
            choice.whisperFolder = *folder;
            choice.source = offer.name;
            choice.detail = QStringLiteral("%1 answers until %2 is on this computer.")
                                .arg(offer.title, titleOf(settings.model));
            return choice;
        }
    }
    choice.detail = QStringLiteral("Until a model is present, PocketSphinx answers.");
    return choice;
}
