// SPDX-License-Identifier: MIT
#include "service/proxy_settings.h"

#include "service/service_log.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QStringList>

#include <mutex>

namespace {

QString environment(const char* lower, const char* upper)
{
    const QString value = qEnvironmentVariable(lower);
    return value.isEmpty() ? qEnvironmentVariable(upper) : value;
}

QString withoutBrackets(QString host)
{
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    return host;
}

} // namespace

bool noProxyExempts(const QString& noProxy, const QString& host)
{
    QString name = withoutBrackets(host).toLower();
    while (name.endsWith(u'.'))
        name.chop(1);
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    for (QString entry : noProxy.split(separators, Qt::SkipEmptyParts)) {
        entry = entry.toLower();
        if (entry == u"*")
            return true;
        const QPair<QHostAddress, int> subnet = QHostAddress::parseSubnet(entry);
        QHostAddress address;
        if (entry.contains(u'/') && subnet.second >= 0) {
            if (address.setAddress(name) && address.isInSubnet(subnet))
                return true;
            continue;
        }
        entry = withoutBrackets(entry);
        if (entry.startsWith(u'.'))
            entry = entry.mid(1);
        while (entry.endsWith(u'.'))
            entry.chop(1);
        if (entry.isEmpty())
            continue;
        if (name == entry)
            return true;
        // Names match their subdomains; addresses only themselves.
        if (!address.setAddress(entry) && name.endsWith(u'.' + entry))
            return true;
    }
    return false;
}

std::optional<QUrl> proxyFor(const QUrl& target)
{
    if (target.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0)
        return std::nullopt;
    QString proxy = environment("https_proxy", "HTTPS_PROXY");
    if (proxy.isEmpty())
        proxy = environment("all_proxy", "ALL_PROXY");
    proxy = proxy.trimmed();
    if (proxy.isEmpty() || noProxyExempts(environment("no_proxy", "NO_PROXY"), target.host()))
        return std::nullopt;
    if (!proxy.contains(QLatin1String("://")))
        proxy.prepend(QLatin1String("http://"));
    const QUrl url(proxy);
    if (!url.isValid() || url.host().isEmpty()) {
        // Said once per value: every request asks again, from any thread.
        static std::mutex mutex;
        static QString reported;
        const std::lock_guard lock(mutex);
        if (reported != proxy) {
            reported = proxy;
            qCInfo(lcHttp).noquote() << "ignoring the proxy" << url.toDisplayString(QUrl::RemoveUserInfo)
                                     << "from the environment: not a proxy URL; connecting directly";
        }
        return std::nullopt;
    }
    return url;
}
