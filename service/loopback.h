// SPDX-License-Identifier: MIT
#pragma once

#include <QStringView>

// Whether `host` (a URL's host, without brackets) names this machine for certain: an IPv4
// address in 127.0.0.0/8 written as four decimal parts, the IPv6 address ::1 (in any of
// its spellings), or the name "localhost" in any case. Nothing else counts, so a name
// such as "127.example" or "localhost.example" is not loopback however it resolves.
bool isLoopbackHost(QStringView host);
