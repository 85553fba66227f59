// SPDX-License-Identifier: MIT
#pragma once

#include <QUrl>

#include <optional>

// The proxy a request to `target` goes through, from the environment as curl and most
// Linux programs read it: https_proxy (or HTTPS_PROXY, then all_proxy / ALL_PROXY) for
// https:// targets, unless no_proxy (or NO_PROXY) names the host. A proxy given without a
// scheme is an HTTP proxy. Plain http:// goes only to this machine (see checkURL) and never
// through a proxy, which would carry the token across the network in the clear. Read at
// every call, so a changed environment counts from the next request on.
std::optional<QUrl> proxyFor(const QUrl& target);

// Whether a no_proxy list exempts `host`: "*" exempts every host; an entry exempts the
// host it names and, for a name, every host below it ("example.com" and ".example.com"
// both exempt "a.example.com"); an address with a prefix length ("10.0.0.0/8") exempts
// the addresses in it. Entries are separated by commas or spaces; case does not matter.
bool noProxyExempts(const QString& noProxy, const QString& host);
