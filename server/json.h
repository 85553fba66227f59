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

// JSON allows no raw control character inside a string (RFC 8259 section 7), and only
// space, tab, line feed and carriage return between tokens; Qt's parser lets some through.
inline bool hasStrayControlCharacter(std::string_view text)
{
    bool inString = false;
    bool escaped = false;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 && (inString || (c != ' ' && c != '\t' && c != '\n' && c != '\r')))
            return true;
        if (!inString) {
            inString = c == '"';
        } else if (escaped) {
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '"') {
            inString = false;
        }
    }
    return false;
}

// True when an object in `text` (JSON that Qt parsed, so well formed and at most Qt's
// nesting deep) names a key twice. Qt keeps the last one silently, while another reader of
// the same bytes (a proxy, a log tool) may take the first.
bool hasDuplicateKey(std::string_view text);

// The body as a JSON object, or nullopt when it is not valid JSON, not an object, or names
// a key twice in one object.
inline std::optional<QJsonObject> parseObject(std::string_view body)
{
    if (hasStrayControlCharacter(body))
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray(body.data(), static_cast<qsizetype>(body.size())), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject() || hasDuplicateKey(body))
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
