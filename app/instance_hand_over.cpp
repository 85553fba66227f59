// SPDX-License-Identifier: MIT
#include "app/instance_hand_over.h"

#include <QDataStream>
#include <QDir>
#include <QLocalSocket>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace {

// How long a hand-over waits for the running instance.
constexpr int kTimeoutMs = 3000;
constexpr char kAck = '\x06';

// The socket InstanceChannel::defaultName() names.
QString socketName()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(runtime).exists())
        return QDir(runtime).filePath(QStringLiteral("tolvane.socket"));
    return QStringLiteral("tolvane-%1").arg(::getuid());
}

bool peerIsSameUser(const QLocalSocket& socket)
{
    ucred cred{};
    socklen_t length = sizeof cred;
    const int fd = int(socket.socketDescriptor());
    return fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 &&
        cred.uid == ::getuid();
}

QByteArray frame(const QStringList& message)
{
    QByteArray body;
    QDataStream out(&body, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_4);
    out << message;
    QByteArray framed;
    QDataStream head(&framed, QIODevice::WriteOnly);
    head.setVersion(QDataStream::Qt_6_4);
    head << quint32(body.size());
    return framed + body;
}

bool send(const QStringList& message)
{
    QLocalSocket socket;
    socket.connectToServer(socketName());
    if (!socket.waitForConnected(kTimeoutMs) || !peerIsSameUser(socket))
        return false;
    socket.write(frame(message));
    if (!socket.waitForBytesWritten(kTimeoutMs))
        return false;
    while (socket.bytesAvailable() < 1) {
        if (!socket.waitForReadyRead(kTimeoutMs))
            return false;
    }
    char reply = 0;
    return socket.read(&reply, 1) == 1 && reply == kAck;
}

} // namespace

std::optional<int> handOverToRunningInstance(const QStringList& args, qint64 startedAtNs)
{
    if (args.size() < 2)
        return std::nullopt;
    const QString& action = args.at(1);
    const bool hotKey =
        action == QLatin1String(kHotKeyDownOption) || action == QLatin1String(kHotKeyUpOption);
    if (!hotKey && action != QLatin1String("--panel") && action != QLatin1String("--reply"))
        return std::nullopt;
    QStringList message = args;
    if (hotKey)
        message << QLatin1String(kStartedAtOption) + QString::number(startedAtNs);
    if (send(message))
        return 0;
    if (action == QLatin1String(kHotKeyUpOption)) {
        // Starting the application for a release would leave it waiting for a press.
        std::fprintf(stderr, "tolvane: no running instance to hand the key release to\n");
        return 1;
    }
    return std::nullopt;
}
