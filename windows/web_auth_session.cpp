// SPDX-License-Identifier: MIT
#include "windows/web_auth_session.h"

#include <QDesktopServices>

namespace {

// The session that waits, if any.
QPointer<WebAuthSession>& waiting()
{
    static QPointer<WebAuthSession> session;
    return session;
}

} // namespace

WebAuthSession::WebAuthSession(QObject* parent) : QObject(parent)
{
}

WebAuthSession::~WebAuthSession()
{
    cancel();
}

bool WebAuthSession::start(const QUrl& url, const QString& callbackScheme, Completion done)
{
    cancel();
    if (WebAuthSession* other = waiting(); other && other != this)
        other->cancel();
    m_scheme = callbackScheme.toLower();
    m_done = std::move(done);
    waiting() = this;
    // The browser may answer at once (a handler in this process does): waiting first.
    if (!QDesktopServices::openUrl(url)) {
        cancel();
        return false;
    }
    return true;
}

void WebAuthSession::cancel()
{
    m_done = nullptr;
    if (waiting() == this)
        waiting() = nullptr;
}

bool WebAuthSession::deliver(const QUrl& callback)
{
    WebAuthSession* session = waiting();
    if (!session || !session->m_done || callback.scheme().toLower() != session->m_scheme)
        return false;
    Completion done = std::move(session->m_done);
    session->cancel();
    done(callback);
    return true;
}

bool WebAuthSession::deliverArguments(const QStringList& arguments, const QString& scheme)
{
    bool taken = false;
    for (const QString& argument : arguments) {
        const QUrl url(argument, QUrl::StrictMode);
        if (url.isValid() && url.scheme().compare(scheme, Qt::CaseInsensitive) == 0)
            taken = deliver(url) || taken;
    }
    return taken;
}
