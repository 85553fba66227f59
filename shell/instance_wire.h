// SPDX-License-Identifier: MIT
#pragma once

// The single-instance socket's wire format, shared by InstanceChannel and by the command
// line's fast hand-over, which sends before any widget library is loaded: so this header
// needs Qt Core and Network only and links nothing. A message is a QStringList in
// QDataStream (Qt 6.4) after its length as quint32; the receiver answers kAck.

#include <QByteArray>
#include <QDataStream>
#include <QDir>
#include <QLocalSocket>
#include <QStringList>

#include <sys/socket.h>
#include <unistd.h>

namespace InstanceWire {

// The reply that tells the sender its message arrived.
inline constexpr char kAck = '\x06';

// The socket's name: in the private runtime folder when there is one.
inline QString defaultSocketName()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(runtime).exists())
        return QDir(runtime).filePath(QStringLiteral("tolvane.socket"));
    return QStringLiteral("tolvane-%1").arg(::getuid());
}

// Whether the process at the other end of a connected local socket runs as this user.
// The socket's file mode already keeps others out where it lives in a private directory;
// this also covers a name in the shared temporary directory, where another user could
// have put a listener of their own before we started.
inline bool peerIsSameUser(const QLocalSocket& socket)
{
    ucred cred{};
    socklen_t length = sizeof cred;
    const int fd = int(socket.socketDescriptor());
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return false;
    return cred.uid == ::getuid();
}

inline QByteArray encode(const QStringList& message)
{
    QByteArray body;
    QDataStream out(&body, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_4);
    out << message;
    QByteArray framed;
    QDataStream frame(&framed, QIODevice::WriteOnly);
    frame.setVersion(QDataStream::Qt_6_4);
    frame << quint32(body.size());
    framed.append(body);
    return framed;
}

} // namespace InstanceWire
