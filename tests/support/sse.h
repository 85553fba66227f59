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

// The same with the data given as an object; a name of its own, since a braced one-pair
// list such as {{"t", "x"}} also converts to QByteArray (its iterator-pair constructor).
inline QByteArray sseJson(const char* name, const QJsonObject& data)
{
    return sse(name, QJsonDocument(data).toJson(QJsonDocument::Compact));
}
