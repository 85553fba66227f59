// SPDX-License-Identifier: MIT
#include "desktop/fake/fake_speech_model_store.h"

std::optional<QString> FakeSpeechModelStore::modelFolder(const QString& name) const
{
    const auto it = present.constFind(name);
    return it == present.constEnd() ? std::nullopt : std::optional<QString>(*it);
}

void FakeSpeechModelStore::download(const QString& name)
{
    requested.append(name);
    m_downloading = name;
}

void FakeSpeechModelStore::progressTo(qint64 received, qint64 total)
{
    emit progress(m_downloading, received, total);
}

void FakeSpeechModelStore::finish(const QString& folder)
{
    const QString name = m_downloading;
    m_downloading.clear();
    present.insert(name, folder);
    emit finished(name, QString());
}

void FakeSpeechModelStore::fail(const QString& error)
{
    const QString name = m_downloading;
    m_downloading.clear();
    emit finished(name, error);
}
