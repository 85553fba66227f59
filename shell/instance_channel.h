// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;

// Single-instance channel: the first `tolvane` process of a user listens on a local
// socket; later processes hand their arguments to it and exit. The socket is reachable by
// the same user only, and each end checks the user id of the other, so no other account
// can feed arguments (such as a sign-in callback URL) to the running instance, nor pose
// as it to receive them.
//
//   InstanceChannel channel;
//   if (!channel.listen()) {            // another instance runs
//       InstanceChannel::send(channel.name(), args);
//       return 0;
//   }
//   connect(&channel, &InstanceChannel::received, ...);
class InstanceChannel : public QObject {
    Q_OBJECT
public:
    // Longest message accepted; anything larger is dropped with the connection.
    static constexpr qint64 kMaxMessageBytes = 64 * 1024;
    // How long a second process waits for the running one before giving up.
    static constexpr int kSendTimeoutMs = 3000;

    // `name` is the socket's name (defaultName() for the application; tests pass their own).
    explicit InstanceChannel(QString name = defaultName(), QObject* parent = nullptr);
    ~InstanceChannel() override;

    // The per-user socket of the application: a path in $XDG_RUNTIME_DIR when it is set,
    // otherwise a name holding the user id in the temporary directory.
    static QString defaultName();

    const QString& name() const { return m_name; }

    // Starts listening. False when another live instance already listens on the name; a
    // socket left behind by a crashed instance is removed and taken over. May be called
    // before the application object exists (so a second process can hand over its
    // arguments without opening a display): the name is then checked at once and the
    // socket opened as soon as the application exists and received() is connected.
    bool listen();
    bool isListening() const;

    // Delivers `message` to the instance listening on `name` and waits (blocking, up to
    // `timeoutMs`) until it has been received. For short-lived second processes only:
    // never call it on the running application's GUI thread. False when nothing listens
    // or the message was not acknowledged.
    static bool send(const QString& name, const QStringList& message, int timeoutMs = kSendTimeoutMs);

signals:
    // One message from another process, on the thread that owns the channel.
    void received(const QStringList& message);

protected:
    void connectNotify(const QMetaMethod& signal) override;

private:
    bool startListening();
    void acceptConnection();

    QString m_name;
    QLocalServer* m_server = nullptr;
    bool m_deferred = false; // listen() ran before the application object existed
};
