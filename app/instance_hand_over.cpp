// SPDX-License-Identifier: MIT
#include "app/instance_hand_over.h"

#include "shell/instance_wire.h"

#include <QLocalSocket>

#include <unistd.h>

#include <cstdio>

using namespace InstanceWire;

namespace {

// How long a hand-over waits for the running instance.
constexpr int kTimeoutMs = 3000;

bool send(const QStringList& message)
{
    QLocalSocket socket;
    socket.connectToServer(defaultSocketName());
    if (!socket.waitForConnected(kTimeoutMs) || !peerIsSameUser(socket))
        return false;
    socket.write(encode(message));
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
