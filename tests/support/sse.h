// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

// One server-sent event as the service writes it: "event: NAME\ndata: JSON\n\n".
inline QByteArray sse(const char* name, const QByteArray& json)
{
    return QByteArray("event: ") + name + "\ndata: " + json + "\n\n";
}

inline QByteArray sse(const char* name, const QJsonObject& data)
{
    return sse(name, QJsonDocument(data).toJson(QJsonDocument::Compact));
}
