// SPDX-License-Identifier: MIT
#include "service/service_url.h"

QUrl withServicePath(QUrl server, const QString& path)
{
    QString joined = server.path(QUrl::FullyEncoded);
    while (joined.endsWith(QLatin1Char('/'))) {
        joined.chop(1);
    }
    joined += QLatin1Char('/');
    joined += path;
    server.setPath(joined, QUrl::TolerantMode);
    return server;
}
