// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

// A web sign-in in the user's own browser, which shares the user's cookies. start() opens
// the start URL; the service ends the sign-in by sending the browser to a URL of our
// scheme ("vornik://..."), which the desktop hands to a new `tolvane vornik://...`
// process (our .desktop file declares the scheme handler). That process passes the URL
// to the running instance over the InstanceChannel, and the application gives it to
// WebAuthSession::deliver(), which ends the waiting session.
//
// One session waits at a time, process-wide: starting one ends any other wait. Ending a
// wait with cancel(), by destroying the session, or by starting another is silent: the
// completion is not called. Main thread only.
class WebAuthSession : public QObject {
    Q_OBJECT
public:
    using Completion = std::function<void(const QUrl& callback)>;

    explicit WebAuthSession(QObject* parent = nullptr);
    ~WebAuthSession() override;

    // Opens `url` in the browser and waits for a URL with `callbackScheme`. False when no
    // browser could be opened (nothing waits then).
    bool start(const QUrl& url, const QString& callbackScheme, Completion done);
    void cancel();
    bool isWaiting() const { return static_cast<bool>(m_done); }

    // Ends the waiting session with `callback` when its scheme matches. False when no
    // session waits for that scheme (the URL is then ignored).
    static bool deliver(const QUrl& callback);

    // For the running application: delivers every argument of another `tolvane` process
    // that is a URL of `scheme` (what the desktop passes for a sign-in callback). True
    // when one of them ended a waiting session.
    static bool deliverArguments(const QStringList& arguments,
                                 const QString& scheme = QStringLiteral("vornik"));

private:
    QString m_scheme;
    Completion m_done;
};
