// SPDX-License-Identifier: MIT
// The rules every request to the service follows, whichever transport carries it.
#include "service/http_transport.h"

#include "service/loopback.h"
#include "service/service_log.h"

#include <QNetworkReply>

#include <algorithm>

QByteArray HttpResponseHead::header(QByteArrayView name) const
{
    for (const HttpHeader& h : headers) {
        if (h.name.compare(name, Qt::CaseInsensitive) == 0) {
            return h.value;
        }
    }
    return {};
}

namespace HttpTransport {

std::optional<HttpError> checkURL(const QUrl& url)
{
    if (url.isEmpty() || !url.isValid()) {
        return HttpError{HttpError::Kind::BadURL, 0, QStringLiteral("bad URL")};
    }
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) {
        return std::nullopt;
    }
    if (scheme == QLatin1String("http")) {
        if (isLoopbackHost(url.host())) {
            return std::nullopt;
        }
        return HttpError{HttpError::Kind::Insecure, 0,
                         QStringLiteral("refusing to send to %1 over plain http; use https "
                                        "(plain http is allowed only for localhost)")
                             .arg(url.host())};
    }
    return HttpError{HttpError::Kind::Network, QNetworkReply::ProtocolUnknownError,
                     QStringLiteral("unsupported URL")};
}

std::optional<HttpError> checkRedirect(const HttpRequest& request, const QUrl& target)
{
    if (auto failure = checkURL(target)) {
        return failure;
    }
    const bool credentials =
        std::any_of(request.headers.begin(), request.headers.end(), [](const HttpHeader& h) {
            return h.name.compare("Authorization", Qt::CaseInsensitive) == 0;
        });
    const QUrl& from = request.url;
    const bool sameOrigin = from.scheme().compare(target.scheme(), Qt::CaseInsensitive) == 0 &&
        from.host().compare(target.host(), Qt::CaseInsensitive) == 0 &&
        from.port(from.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80) ==
            target.port(target.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80);
    if (credentials && !sameOrigin) {
        return HttpError{HttpError::Kind::Insecure, 0,
                         QStringLiteral("refusing to follow a redirect to %1: this device's sign-in is "
                                        "sent only to the server it was made for")
                             .arg(target.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemovePath |
                                                         QUrl::RemoveQuery | QUrl::RemoveFragment))};
    }
    return std::nullopt;
}

void logFailure(const HttpRequest& request, const std::optional<HttpError>& error)
{
    if (!error || error->kind == HttpError::Kind::Cancelled) {
        return;
    }
    qCInfo(lcHttp).noquote() << request.method
                             << request.url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery |
                                                            QUrl::RemoveFragment)
                             << "failed:" << error->description;
}

} // namespace HttpTransport
