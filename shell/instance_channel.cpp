// SPDX-License-Identifier: MIT
#include "shell/instance_channel.h"

#include "shell/instance_wire.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMetaMethod>
#include <QPointer>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

using namespace InstanceWire;

namespace {

// A client that neither sends a whole message nor hangs up is dropped after this.
constexpr int kReadTimeoutMs = 5000;
// How long listen() waits for a running instance to accept a probe connection.
constexpr int kProbeTimeoutMs = 500;

} // namespace

InstanceChannel::InstanceChannel(QString name, QObject* parent) : QObject(parent), m_name(std::move(name))
{
}

InstanceChannel::~InstanceChannel()
{
    if (m_server)
        m_server->close();
}

QString InstanceChannel::defaultName()
{
    return InstanceWire::defaultSocketName();
}

bool InstanceChannel::isListening() const
{
    return m_deferred || (m_server && m_server->isListening());
}

namespace {

// Whether a live instance answers on the name.
bool someoneAnswers(const QString& name)
{
    QLocalSocket probe;
    probe.connectToServer(name);
    if (!probe.waitForConnected(kProbeTimeoutMs))
        return false;
    probe.disconnectFromServer();
    return true;
}

} // namespace

bool InstanceChannel::listen()
{
    if (isListening())
        return true;
    // Listening with access options binds a fresh socket and renames it over the name,
    // which would silently replace a running instance's socket: ask first whether someone
    // answers there.
    if (someoneAnswers(m_name))
        return false;
    if (!QCoreApplication::instance()) {
        // A local server needs the application's event dispatcher; open it later.
        m_deferred = true;
        return true;
    }
    return startListening();
}

bool InstanceChannel::startListening()
{
    m_deferred = false;
    if (!m_server) {
        m_server = new QLocalServer(this);
        m_server->setSocketOptions(QLocalServer::UserAccessOption);
        connect(m_server, &QLocalServer::newConnection, this, &InstanceChannel::acceptConnection);
    }
    // Nobody answered: any socket file there was left behind by an instance that died.
    QLocalServer::removeServer(m_name);
    return m_server->listen(m_name);
}

void InstanceChannel::connectNotify(const QMetaMethod& signal)
{
    QObject::connectNotify(signal);
    if (m_deferred && QCoreApplication::instance() &&
        signal == QMetaMethod::fromSignal(&InstanceChannel::received))
        startListening();
}

void InstanceChannel::acceptConnection()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        if (!peerIsSameUser(*socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        QPointer<QLocalSocket> guard(socket);
        QTimer::singleShot(kReadTimeoutMs, socket, [guard] {
            if (guard)
                guard->abort();
        });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            const QByteArray data = socket->peek(socket->bytesAvailable());
            if (data.size() < 4)
                return;
            quint32 length = 0;
            QDataStream header(data.left(4));
            header.setVersion(QDataStream::Qt_6_4);
            header >> length;
            if (length > kMaxMessageBytes) {
                socket->abort();
                return;
            }
            if (data.size() < 4 + qint64(length))
                return;
            socket->read(4);
            QDataStream in(socket->read(length));
            in.setVersion(QDataStream::Qt_6_4);
            QStringList message;
            in >> message;
            if (in.status() != QDataStream::Ok) {
                socket->abort();
                return;
            }
            socket->write(&kAck, 1);
            socket->flush();
            socket->disconnectFromServer();
            emit received(message);
        });
    }
}

bool InstanceChannel::send(const QString& name, const QStringList& message, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    // Never hand anything (a sign-in callback carries a pairing code) to another user.
    if (!peerIsSameUser(socket))
        return false;
    socket.write(encode(message));
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    while (socket.bytesAvailable() < 1) {
        if (!socket.waitForReadyRead(timeoutMs))
            return false;
    }
    char reply = 0;
    return socket.read(&reply, 1) == 1 && reply == kAck;
}
