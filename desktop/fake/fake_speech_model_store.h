// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/speech_model_store.h"

#include <QHash>
#include <QStringList>

// A model store the test drives: present models are a name -> folder table, download()
// only records the request; the test then calls progressTo(), finish() or fail().
class FakeSpeechModelStore : public SpeechModelStore {
    Q_OBJECT
public:
    QList<SpeechModelOffer> offers() const override { return offered; }
    std::optional<QString> modelFolder(const QString& name) const override;
    void download(const QString& name) override;
    void cancel() override { m_downloading.clear(); }
    QString downloading() const override { return m_downloading; }

    void progressTo(qint64 received, qint64 total);
    // Ends the download: the model becomes present in `folder`.
    void finish(const QString& folder);
    void fail(const QString& error);

    QList<SpeechModelOffer> offered = {
        {QStringLiteral("openai/whisper-tiny"), QStringLiteral("Whisper tiny"), 155434424},
        {QStringLiteral("openai/whisper-base"), QStringLiteral("Whisper base"), 294776748},
        {QStringLiteral("openai/whisper-small"), QStringLiteral("Whisper small"), 971367937},
    };
    QHash<QString, QString> present;
    QStringList requested;

private:
    QString m_downloading;
};
