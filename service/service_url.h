// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QUrl>

// The URL of `path` (relative, such as "v1/ask") below a server URL: every '/' that ends
// the server's own path is dropped, then exactly one '/' joins `path`. The server's path
// is kept in its encoded form, so an escaped character inside a segment stays escaped.
// "https://host", "https://host/" and "https://host//" ask the same request line; Qt does
// not collapse a "//" in a path (6.8 sends it as it is).
QUrl withServicePath(QUrl server, const QString& path);
