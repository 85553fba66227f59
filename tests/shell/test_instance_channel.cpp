// SPDX-License-Identifier: MIT
#include "shell/instance_channel.h"

#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <future>

#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// Made and listening before the application object exists, as the application's start
// does it (a second process hands over its arguments without ever opening a display).
InstanceChannel* g_early = nullptr;
bool g_earlyListened = false;
} // namespace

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
    // A compositor's key binding runs these on every press: the real binary hands them over
    // on the instance's default socket, the hot-key commands with the sender's start time.
    void commandsReachTheRunningInstance_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<bool>("stamped");
        QTest::newRow("press") << "--hotkey-down" << true;
        QTest::newRow("release") << "--hotkey-up" << true;
        QTest::newRow("panel") << "--panel" << false;
    }
    void commandsReachTheRunningInstance()
    {
        QFETCH(QString, option);
        QFETCH(bool, stamped);
        QTemporaryDir runtime;
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
        InstanceChannel running;
        QVERIFY(running.listen());
        QSignalSpy spy(&running, &InstanceChannel::received);
        QProcess sender;
        sender.start(QStringLiteral(TOLVANE_BINARY), {option});
        QTRY_COMPARE(spy.count(), 1);
        QTRY_COMPARE(sender.state(), QProcess::NotRunning);
        QCOMPARE(sender.exitCode(), 0);
        const QStringList message = spy.at(0).at(0).toStringList();
        QCOMPARE(message.value(1), option);
        QCOMPARE(message.size(), stamped ? 3 : 2);
        if (stamped)
            QVERIFY(message.at(2).startsWith(QLatin1String("--started-at=")) &&
                    message.at(2).mid(13).toLongLong() > 0);
    }

    void releaseWithoutInstanceStartsNothing()
    {
        QTemporaryDir runtime;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        env.remove(QStringLiteral("DISPLAY"));
        QProcess sender;
        sender.setProcessEnvironment(env);
        sender.start(QStringLiteral(TOLVANE_BINARY), {QStringLiteral("--hotkey-up")});
        QVERIFY(sender.waitForFinished(5000));
        QCOMPARE(sender.exitCode(), 1);
        QVERIFY(sender.readAllStandardError().contains("no running instance"));
    }

    void listensWhenMadeBeforeTheApplication()
    {
        QVERIFY(g_earlyListened);
        QSignalSpy spy(g_early, &InstanceChannel::received);
        auto f = sendAsync(g_early->name(), {"vornik://auth?status=ok&code=EARLY123"});
        QTRY_COMPARE(spy.count(), 1);
        QTRY_VERIFY(ready(f));
        QVERIFY(f.get());
        // And it holds the name against a later instance.
        InstanceChannel second(g_early->name());
        QVERIFY(!second.listen());
    }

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
        huge[0] = '\x7f'; // length far above the limit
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

    // A listener of another user on the name (possible in the shared temporary directory)
    // is given nothing.
    void otherUsersListenerGetsNothing()
    {
        if (::getuid() != 0)
            QSKIP("needs root to run a listener as another user");
        QTemporaryDir shared;
        QVERIFY(::chmod(shared.path().toLocal8Bit().constData(), 01777) == 0);
        const QByteArray path = (shared.path() + "/squat.sock").toLocal8Bit();
        int ready[2];
        QVERIFY(::pipe(ready) == 0);
        const pid_t child = ::fork();
        if (child == 0) {
            // Plain system calls only: this is a forked copy of a Qt process.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(3);
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            ::strncpy(addr.sun_path, path.constData(), sizeof addr.sun_path - 1);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                ::listen(fd, 4) != 0)
                ::_exit(4);
            ::chmod(path.constData(), 0777);
            if (::write(ready[1], "r", 1) != 1)
                ::_exit(5);
            int conn = ::accept(fd, nullptr, nullptr);
            char buf[64];
            // Anything read is a leak; acknowledging it would make send() report success.
            const ssize_t n = conn >= 0 ? ::read(conn, buf, sizeof buf) : -1;
            if (n > 0 && ::write(conn, "\x06", 1) != 1)
                ::_exit(6);
            ::_exit(n > 0 ? 1 : 0);
        }
        QVERIFY(child > 0);
        char r = 0;
        QCOMPARE(::read(ready[0], &r, 1), ssize_t(1));
        QVERIFY(!InstanceChannel::send(QString::fromLocal8Bit(path),
                                       {"vornik://auth?status=ok&code=SECRET12"}, 1000));
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
        ::close(ready[0]);
        ::close(ready[1]);
    }
};

int main(int argc, char** argv)
{
    QTemporaryDir dir;
    InstanceChannel early(dir.filePath("early.sock"));
    g_early = &early;
    g_earlyListened = early.listen();
    QCoreApplication app(argc, argv);
    TestInstanceChannel test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_instance_channel.moc"
