// SPDX-License-Identifier: MIT
#pragma once

// Small pieces of ask traffic shared by the ask-stream tests.

#include "config/agent_config.h"
#include "service/agent_client.h"

#include <QByteArray>
#include <QString>

namespace AskTestData {

inline AgentConfig configFor(const QString& serverURL)
{
    return AgentConfig{serverURL, QStringLiteral("tok-123"), std::nullopt};
}

inline AskRequest simpleRequest()
{
    AskRequest request;
    request.text = QStringLiteral("hello");
    return request;
}

// One delta event, as a server sends it.
inline QByteArray delta(const QByteArray& text)
{
    return "event: delta\ndata: {\"t\":\"" + text + "\"}\n\n";
}

} // namespace AskTestData
