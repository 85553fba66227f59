// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <optional>

// A speech model the user can pick by name, with what it costs to download.
struct SpeechModelOffer {
    QString name;     // hub name, "openai/whisper-base"
    QString title;    // as shown, "Whisper base"
    qint64 bytes = 0; // download size of the files a recogniser needs
    bool operator==(const SpeechModelOffer&) const = default;
};

// Where speech models live on this computer and how they get there: models fetched by
// name from a model hub into its shared cache. One download at a time.
//
// All of it is for the main thread; signals are emitted there, never from within a call.
class SpeechModelStore : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~SpeechModelStore() override = default;

    // The models offered to the user, smallest first.
    virtual QList<SpeechModelOffer> offers() const = 0;

    // The folder of the complete local copy of `name` (every file the recogniser needs is
    // there and was checked), or nothing. Looks only at the disk.
    virtual std::optional<QString> modelFolder(const QString& name) const = 0;

    // Starts fetching `name` (ending any download under way). Progress follows with
    // progress(), the end with finished().
    virtual void download(const QString& name) = 0;
    // Ends the download under way silently; what arrived is kept for a later resume,
    // never used.
    virtual void cancel() = 0;
    // The model being downloaded, empty when none.
    virtual QString downloading() const = 0;

Q_SIGNALS:
    // Bytes of the model on this computer so far and in all (files already present count).
    void progress(const QString& name, qint64 received, qint64 total);
    // The download ended: `error` empty when the model is complete, else what went wrong,
    // in words for the user. Not emitted for cancel().
    void finished(const QString& name, const QString& error);
};

// What the user chose for dictation (kept in the settings file, section "speech").
struct SpeechSettings {
    // The smallest model measured best here (fewest words wrong on real speech, the
    // quickest final text; bench/speech_bench.cpp).
    static constexpr const char* kDefaultModel = "openai/whisper-tiny";
    static constexpr const char* kDefaultLanguage = "en";
    static constexpr const char* kAutomaticLanguage = "auto";

    QString model = QString::fromLatin1(kDefaultModel);       // a hub name of the store's offers
    QString folder;                                           // a folder of the user's; wins when set
    QString language = QString::fromLatin1(kDefaultLanguage); // a language code or "auto"
    bool operator==(const SpeechSettings&) const = default;
};

// Which recogniser answers a hold, and the words the home window says about it.
struct SpeechEngineChoice {
    std::optional<QString> whisperFolder; // the model folder Whisper reads; nothing: PocketSphinx
    QString source;                       // the model's name, or the user's folder
    QString language;
    QString detail;
    bool operator==(const SpeechEngineChoice&) const = default;
};

// Whisper when its backend is installed and a model is present (the user's folder as it is,
// else the store's copy of the chosen model, else of another offered model while the chosen
// one is missing), PocketSphinx otherwise.
SpeechEngineChoice chooseSpeechEngine(const SpeechSettings& settings, const SpeechModelStore* store,
                                      bool whisperInstalled);

// Why `folder` cannot serve as a Whisper model folder ("… has no config.json"), or
// nothing when it has what a recogniser reads. Only looks; never writes into it.
std::optional<QString> speechModelFolderProblem(const QString& folder);
