// SPDX-License-Identifier: MIT
#include "shell/instance_channel.h"

#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <future>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

class TestInstanceChannel : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

    QString socketPath(const char* name) const { return m_dir.filePath(name); }

    // send() blocks until the receiver acknowledges, so it runs off the thread that owns
    // the receiving channel, as a second process would.
    static std::future<bool> sendAsync(const QString& name, const QStringList& message)
    {
        return std::async(std::launch::async,
                          [name, message] { return InstanceChannel::send(name, message); });
    }
    static bool ready(const std::future<bool>& f)
    {
        return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }

private slots:
    void deliversMessagesInOrder()
    {
        InstanceChannel primary(socketPath("a.sock"));
        QVERIFY(primary.listen());
        QSignalSpy spy(&primary, &InstanceChannel::received);

        const QStringList first{"vornik://auth?status=ok&code=ABCD2345"};
        const QStringList second{"--show", QString::fromUtf8("Zoë"), QString()};
        auto f1 = sendAsync(primary.name(), first);
        QTRY_COMPARE(spy.count(), 1);
        QTRY_VERIFY(ready(f1));
        QVERIFY(f1.get());
        auto f2 = sendAsync(primary.name(), second);
        QTRY_COMPARE(spy.count(), 2);
        QTRY_VERIFY(ready(f2));
        QVERIFY(f2.get());
        QCOMPARE(spy.at(0).at(0).toStringList(), first);
        QCOMPARE(spy.at(1).at(0).toStringList(), second);
    }

    void secondInstanceDoesNotListen()
    {
        InstanceChannel primary(socketPath("b.sock"));
        QVERIFY(primary.listen());
        InstanceChannel second(socketPath("b.sock"));
        QVERIFY(!second.listen());
        QVERIFY(primary.isListening());
    }

    void sendWithoutListenerFails()
    {
        QVERIFY(!InstanceChannel::send(socketPath("nobody.sock"), {"x"}, 500));
    }

    void staleSocketIsTakenOver()
    {
        // A socket file whose owner died: bound, never listened on, then left behind.
        const QByteArray path = socketPath("stale.sock").toLocal8Bit();
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        qstrncpy(addr.sun_path, path.constData(), sizeof addr.sun_path);
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
        QVERIFY(QFileInfo::exists(QString::fromLocal8Bit(path)));

        InstanceChannel channel(QString::fromLocal8Bit(path));
        QVERIFY(channel.listen());
        QSignalSpy spy(&channel, &InstanceChannel::received);
        auto f = sendAsync(channel.name(), {"hello"});
        QTRY_COMPARE(spy.count(), 1);
        QTRY_VERIFY(ready(f));
        QVERIFY(f.get());
    }

    void socketIsOwnerOnly()
    {
        InstanceChannel channel(socketPath("mode.sock"));
        QVERIFY(channel.listen());
        struct stat st{};
        QCOMPARE(::stat(socketPath("mode.sock").toLocal8Bit().constData(), &st), 0);
        QCOMPARE(st.st_mode & 0077, 0u);
    }

    void oversizedOrGarbageIsDropped_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QByteArray huge(4, '\0');
        huge[0] = '\x7f';  // length far above the limit
        QTest::newRow("length too large") << huge;
        QTest::newRow("truncated list") << QByteArray("\x00\x00\x00\x04\x00\x00\x00\x05", 8);
    }
    void oversizedOrGarbageIsDropped()
    {
        QFETCH(QByteArray, bytes);
        InstanceChannel channel(socketPath("garbage.sock"));
        QVERIFY(channel.listen());
        QSignalSpy spy(&channel, &InstanceChannel::received);
        QLocalSocket client;
        client.connectToServer(channel.name());
        QVERIFY(client.waitForConnected(1000));
        client.write(bytes);
        client.flush();
        QTRY_COMPARE(client.state(), QLocalSocket::UnconnectedState);
        QCOMPARE(spy.count(), 0);
        // The channel still serves the next sender.
        auto f = sendAsync(channel.name(), {"after"});
        QTRY_COMPARE(spy.count(), 1);
        QTRY_VERIFY(ready(f));
        QVERIFY(f.get());
    }
};

QTEST_MAIN(TestInstanceChannel)
#include "test_instance_channel.moc"
