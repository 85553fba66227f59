// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/speech_model_store.h"

#include <QNetworkAccessManager>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class QJsonDocument;
class QNetworkReply;

// Speech models fetched by name from a Hugging Face hub into the hub's standard cache,
// so other tools on this computer share the files:
//
//   <cache>/models--ORG--NAME/blobs/<sha256 of a large file, git blob id of a small one>
//   <cache>/models--ORG--NAME/snapshots/<commit>/<file>   -> ../../blobs/<hash>
//   <cache>/models--ORG--NAME/refs/main                    the commit of the snapshot
//
// A download asks the hub which commit "main" is and which files it has, fetches each
// missing file into blobs/<hash>.incomplete (resumed with a Range request when a part is
// already there), checks it against the hub's hash, and only then gives it its name and
// links it into the snapshot; refs/main is written last. A partial or damaged file is
// therefore never seen by a recogniser.
//
//   HubModelStore store;                   // HF_ENDPOINT, HF_HUB_CACHE / HF_HOME
//   connect(&store, &SpeechModelStore::finished, ...);
//   store.download("openai/whisper-base");
class HubModelStore : public SpeechModelStore {
    Q_OBJECT
public:
    struct Location {
        QUrl endpoint;    // the hub, "https://huggingface.co"
        QString cacheDir; // the hub cache folder
        // HF_ENDPOINT (default https://huggingface.co); HF_HUB_CACHE, else $HF_HOME/hub,
        // else ~/.cache/huggingface/hub.
        static Location fromEnvironment();
    };

    // How long a transfer may stand still before it counts as broken.
    static constexpr int kStallTimeoutMs = 30000;
    // How often progress() is emitted at most while bytes arrive.
    static constexpr int kProgressIntervalMs = 100;

    // The Whisper models offered to the user, with their download sizes.
    static QList<SpeechModelOffer> whisperOffers();

    explicit HubModelStore(Location location = Location::fromEnvironment(),
                           QList<SpeechModelOffer> offers = whisperOffers(), QObject* parent = nullptr);
    ~HubModelStore() override;

    QList<SpeechModelOffer> offers() const override { return m_offers; }
    std::optional<QString> modelFolder(const QString& name) const override;
    void download(const QString& name) override;
    void cancel() override;
    QString downloading() const override;

    // What kind of trouble ended the last download, for callers that act on it (a test
    // tool skips when the hub cannot be reached).
    enum class Failure { None, Network, NotFound, DiskSpace, Damaged, Other };
    Failure lastFailure() const { return m_lastFailure; }

    const Location& location() const { return m_location; }
    // <cache>/models--ORG--NAME
    QString repoFolder(const QString& name) const;

    // Reads every file of a snapshot folder and compares it with the hash its blob is
    // named after. The problem found, or nothing when all match.
    static std::optional<QString> verifySnapshot(const QString& folder);

private:
    struct Job;
    struct File;

    // GETs a JSON answer of the hub's API at `path`; an error ends the download.
    void getJson(const QString& path, std::function<void(const QJsonDocument&)> use);
    void requestRevision();
    void requestTree();
    void planFiles();
    void nextFile();
    void startTransfer(qint64 offset, std::shared_ptr<class QCryptographicHash> hash);
    void receive();
    void transferEnded();
    void finishFile();
    bool placeFile(const File& file, QString* error);
    void complete();
    void fail(const QString& message, Failure kind = Failure::Other);
    static Failure replyFailure(QNetworkReply* reply);
    void emitProgress(bool force);
    QNetworkReply* get(const QUrl& url, qint64 rangeFrom = -1);
    QString hostName() const;
    QString replyProblem(QNetworkReply* reply) const;
    QString brokeOff() const;

    Location m_location;
    QList<SpeechModelOffer> m_offers;
    QNetworkAccessManager m_network;
    std::unique_ptr<Job> m_job;
    quint64 m_generation = 0;
    Failure m_lastFailure = Failure::None;
};
