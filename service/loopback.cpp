// SPDX-License-Identifier: MIT
#include "service/loopback.h"

#include <QHostAddress>
#include <QList>

namespace {

// "127.0.0.1" and the like: exactly four decimal parts of 0..255, the first 127. Shorter
// or other forms ("127.1", "0x7f.0.0.1", "2130706433") are refused rather than guessed.
bool isLoopbackIPv4(QStringView host)
{
    const QList<QStringView> parts = host.split(u'.');
    if (parts.size() != 4)
        return false;
    for (QStringView part : parts) {
        if (part.isEmpty() || part.size() > 3)
            return false;
        for (QChar c : part)
            if (c < u'0' || c > u'9')
                return false;
        if (part.toInt() > 255)
            return false;
    }
    return parts[0].toInt() == 127;
}

bool isLoopbackIPv6(QStringView host)
{
    if (!host.contains(u':'))
        return false;
    QHostAddress address;
    return address.setAddress(host.toString()) && address.protocol() == QAbstractSocket::IPv6Protocol &&
        address == QHostAddress(QHostAddress::LocalHostIPv6);
}

} // namespace

bool isLoopbackHost(QStringView host)
{
    return host.compare(u"localhost", Qt::CaseInsensitive) == 0 || isLoopbackIPv4(host) ||
        isLoopbackIPv6(host);
}
