// SPDX-License-Identifier: MIT
#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::server::json {

// The body as a JSON object, or nullopt when it is not valid JSON or not an object.
inline std::optional<QJsonObject> parseObject(std::string_view body)
{
    QJsonParseError error{};
    const QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray(body.data(), static_cast<qsizetype>(body.size())), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

inline std::string dump(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

inline QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

// A string member; nullopt when missing, null or of another type.
inline std::optional<std::string> string(const QJsonObject& object, const char* key)
{
    const QJsonValue v = object.value(QLatin1String(key));
    if (!v.isString())
        return std::nullopt;
    return v.toString().toStdString();
}

inline std::string error(std::string_view message)
{
    return dump(
        QJsonObject{{"error", QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size()))}});
}

} // namespace tolvane::server::json
