// SPDX-License-Identifier: MIT
#include "session/request_history.h"

#include "desktop/atomic_file.h"
#include "session/session_log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

constexpr const char* kRequestsKey = "requests";

} // namespace

RequestHistory::RequestHistory(QString path) : m_path(std::move(path))
{
}

QByteArray RequestHistory::encode(const QStringList& requests)
{
    return QJsonDocument(QJsonObject{{QLatin1String(kRequestsKey), QJsonArray::fromStringList(requests)}})
        .toJson(QJsonDocument::Indented);
}

QStringList RequestHistory::decode(const QByteArray& bytes)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        qCWarning(lcSession).noquote()
            << "request history unreadable, starting afresh:"
            << (error.error != QJsonParseError::NoError ? error.errorString()
                                                        : QStringLiteral("not an object"));
        return {};
    }
    QStringList requests;
    const QJsonArray list = document.object().value(QLatin1String(kRequestsKey)).toArray();
    for (const QJsonValue& entry : list) {
        const QString text = entry.toString();
        if (!entry.isString() || text.trimmed().isEmpty()) {
            qCWarning(lcSession) << "request history: an entry that is no request skipped";
            continue;
        }
        if (!requests.contains(text) && requests.size() < kMax)
            requests.append(text);
    }
    return requests;
}

void RequestHistory::load()
{
    m_requests.clear();
    QFile file(m_path);
    if (!file.exists())
        return;
    if (!QFileInfo(file).isFile() || file.size() > kMaxFileBytes || !file.open(QIODevice::ReadOnly)) {
        qCWarning(lcSession).noquote()
            << "request history" << m_path << "not read:"
            << (file.size() > kMaxFileBytes ? QStringLiteral("too large") : file.errorString());
        return;
    }
    m_requests = decode(file.read(kMaxFileBytes));
}

std::optional<QString> RequestHistory::add(const QString& request)
{
    if (request.trimmed().isEmpty())
        return std::nullopt;
    m_requests.removeAll(request);
    m_requests.prepend(request);
    while (m_requests.size() > kMax)
        m_requests.removeLast();
    return write();
}

std::optional<QString> RequestHistory::clear()
{
    m_requests.clear();
    if (QFile::exists(m_path) && !QFile::remove(m_path))
        return QStringLiteral("could not remove %1").arg(m_path);
    return std::nullopt;
}

std::optional<QString> RequestHistory::write() const
{
    const QString dir = QFileInfo(m_path).absolutePath();
    if (!QDir().mkpath(dir))
        return QStringLiteral("could not create %1").arg(dir);
    // Owner-only before the first byte: the requests are the user's own words.
    return writeFileAtomically(m_path, encode(m_requests), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

void HistoryCursor::reset(QStringList requests)
{
    m_requests = std::move(requests);
    m_draft.clear();
    m_index = -1;
}

std::optional<QString> HistoryCursor::older(const QString& current)
{
    if (m_index + 1 >= m_requests.size())
        return std::nullopt;
    if (m_index < 0)
        m_draft = current;
    ++m_index;
    return m_requests.at(m_index);
}

std::optional<QString> HistoryCursor::newer()
{
    if (m_index < 0)
        return std::nullopt;
    --m_index;
    return m_index < 0 ? m_draft : m_requests.at(m_index);
}
