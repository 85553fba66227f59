// SPDX-License-Identifier: MIT
// Synthetic keys through the RemoteDesktop portal against a fake portal on a private bus:
// the session's calls and options, the keys sent, the permission kept between starts,
// and every way it falls back to XTest (XWayland windows only).
#include "desktop/fake/fake_desktop.h"
#include "desktop/wayland/remote_desktop_key_sender.h"
#include "desktop/wayland/xwayland_key_sender.h"
#include "tests/support/fake_portal.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <linux/input-event-codes.h>

namespace {

const QString kService = QStringLiteral("org.tolvane.test.Portal");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.RemoteDesktop");

// The portal's side: its properties, the three requests of a session, the key calls, and
// the session object (Close, Closed).
class FakeRemoteDesktop : public QDBusVirtualObject {
public:
    explicit FakeRemoteDesktop(QDBusConnection bus) : m_bus(std::move(bus)) {}

    bool hasInterface = true;
    uint version = 2;
    uint deviceTypes = 7;
    uint selectCode = 0;
    uint startCode = 0;
    uint startDevices = 1;
    QString restoreToken = QStringLiteral("token-2");

    QStringList calls;
    QVariantMap selectOptions;
    QList<QPair<int, uint>> keys;
    QString session;
    bool closed = false;
    int unanswered = 0;
    bool overlapped = false; // a key call came while another was unanswered

    void reset()
    {
        hasInterface = true;
        version = 2;
        deviceTypes = 7;
        selectCode = startCode = 0;
        startDevices = 1;
        restoreToken = QStringLiteral("token-2");
        calls.clear();
        selectOptions.clear();
        keys.clear();
        session.clear();
        closed = false;
        overlapped = false;
    }

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.path() != kPath) {
            if (message.member() == QLatin1String("Close")) {
                closed = true;
                connection.send(message.createReply());
                return true;
            }
            return false;
        }
        if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties")) {
            if (!hasInterface || message.arguments().value(0).toString() != kInterface) {
                connection.send(
                    message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface"),
                                             QStringLiteral("No such interface")));
                return true;
            }
            connection.send(message.createReply(
                QVariant::fromValue(QVariantMap{{QStringLiteral("version"), version},
                                                {QStringLiteral("AvailableDeviceTypes"), deviceTypes}})));
            return true;
        }
        if (message.interface() != kInterface)
            return false;
        calls << message.member();
        const QList<QVariant> args = message.arguments();
        if (message.member() == QLatin1String("CreateSession")) {
            const QVariantMap options = qdbus_cast<QVariantMap>(args.value(0));
            session = kPath + QStringLiteral("/session/x/") +
                options.value(QStringLiteral("session_handle_token")).toString();
            answerRequest(m_bus, message, options, 0, {{QStringLiteral("session_handle"), session}});
        } else if (message.member() == QLatin1String("SelectDevices")) {
            selectOptions = qdbus_cast<QVariantMap>(args.value(1));
            answerRequest(m_bus, message, selectOptions, selectCode, {});
        } else if (message.member() == QLatin1String("Start")) {
            QVariantMap results{{QStringLiteral("devices"), startDevices}};
            if (!restoreToken.isEmpty())
                results[QStringLiteral("restore_token")] = restoreToken;
            answerRequest(m_bus, message, qdbus_cast<QVariantMap>(args.value(2)), startCode, results);
        } else if (message.member() == QLatin1String("NotifyKeyboardKeycode")) {
            // xdg-desktop-portal handles calls on several threads: one sent before the
            // last was answered may overtake it.
            overlapped = overlapped || unanswered > 0;
            keys << qMakePair(args.value(2).toInt(), args.value(3).toUInt());
            message.setDelayedReply(true);
            ++unanswered;
            QTimer::singleShot(5, [this, bus = m_bus, reply = message.createReply()] {
                --unanswered;
                QDBusConnection(bus).send(reply);
            });
        } else {
            return false;
        }
        return true;
    }

    void emitClosed()
    {
        QDBusMessage signal = QDBusMessage::createSignal(
            session, QStringLiteral("org.freedesktop.portal.Session"), QStringLiteral("Closed"));
        signal << QVariantMap();
        m_bus.send(signal);
    }

private:
    QDBusConnection m_bus;
};

const RunningApplication kNative{11, QStringLiteral("gedit"), {}, {}, 0};
const RunningApplication kXWayland{12, QStringLiteral("xterm"), {}, {}, 0x400001};

} // namespace

class TestRemoteDesktopKeys : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_bus.start());
        m_portal = std::make_unique<FakeRemoteDesktop>(*m_bus.portal);
        QVERIFY(m_bus.portal->registerVirtualObject(kPath, m_portal.get(), QDBusConnection::SubPath));
        QVERIFY(m_bus.portal->registerService(kService));
    }

    void init()
    {
        m_portal->reset();
        m_home = std::make_unique<QTemporaryDir>();
        m_x11 = std::make_shared<FakeKeySender>();
    }

    void cleanupTestCase() { m_bus.portal->unregisterObject(kPath, QDBusConnection::UnregisterTree); }

    void startsTypesAndKeepsThePermission()
    {
        auto keys = sender();
        QCOMPARE(keys->state(), RemoteDesktopKeySender::State::Idle);
        QVERIFY(keys->reaches(kXWayland));
        QVERIFY(!keys->reaches(kNative)); // not yet
        QSignalSpy changed(keys.get(), &RemoteDesktopKeySender::stateChanged);
        keys->start();
        QTRY_COMPARE(keys->state(), RemoteDesktopKeySender::State::Started);
        QCOMPARE(m_portal->calls,
                 (QStringList{QStringLiteral("CreateSession"), QStringLiteral("SelectDevices"),
                              QStringLiteral("Start")}));
        QCOMPARE(m_portal->selectOptions.value(QStringLiteral("types")).toUInt(), 1u);
        QCOMPARE(m_portal->selectOptions.value(QStringLiteral("persist_mode")).toUInt(), 2u);
        QVERIFY(!m_portal->selectOptions.contains(QStringLiteral("restore_token")));
        QVERIFY(changed.count() >= 2); // starting, started
        QVERIFY(keys->reaches(kNative));

        // Ctrl+V as evdev codes, the modifier around the key, one call at a time (two
        // strokes in a row, as a copy and a paste); nothing through XTest.
        keys->send(KeyCode::kV, KeyFlag::kCommand);
        keys->send(KeyCode::kA, 0);
        const QList<QPair<int, uint>> expected{{KEY_LEFTCTRL, 1}, {KEY_V, 1}, {KEY_V, 0},
                                               {KEY_LEFTCTRL, 0}, {KEY_A, 1}, {KEY_A, 0}};
        QTRY_COMPARE(m_portal->keys, expected);
        QVERIFY(!m_portal->overlapped);
        QVERIFY(m_x11->strokes.isEmpty());

        // The permission is kept for the user alone, and the next start offers it back.
        QFile token(tokenFile());
        QVERIFY(token.open(QIODevice::ReadOnly));
        QCOMPARE(token.readAll(), QByteArray("token-2"));
        QCOMPARE(token.permissions() &
                     (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                      QFileDevice::WriteOther),
                 QFileDevice::Permissions());
        keys.reset();
        QTRY_VERIFY(m_portal->closed); // the session ends with us
        m_portal->reset();
        m_portal->restoreToken = QStringLiteral("token-3");
        auto again = sender();
        again->start();
        QTRY_COMPARE(again->state(), RemoteDesktopKeySender::State::Started);
        QCOMPARE(m_portal->selectOptions.value(QStringLiteral("restore_token")).toString(),
                 QStringLiteral("token-2"));
        QFile renewed(tokenFile());
        QVERIFY(renewed.open(QIODevice::ReadOnly));
        QCOMPARE(renewed.readAll(), QByteArray("token-3")); // each start spends the old one
    }

    void versionOneKeepsNothing()
    {
        m_portal->version = 1;
        auto keys = sender();
        keys->start();
        QTRY_COMPARE(keys->state(), RemoteDesktopKeySender::State::Started);
        QVERIFY(!m_portal->selectOptions.contains(QStringLiteral("persist_mode")));
        QVERIFY(!m_portal->selectOptions.contains(QStringLiteral("restore_token")));
    }

    void fallsBack_data()
    {
        QTest::addColumn<QString>("service");
        QTest::addColumn<bool>("hasInterface");
        QTest::addColumn<uint>("deviceTypes");
        QTest::addColumn<uint>("selectCode");
        QTest::addColumn<uint>("startCode");
        QTest::addColumn<uint>("startDevices");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("refused");
        QTest::newRow("no portal") << QStringLiteral("org.tolvane.test.Absent") << true << 7u << 0u << 0u
                                   << 1u << "no RemoteDesktop portal" << false;
        QTest::newRow("no backend (sway, GNOME without it)")
            << kService << false << 7u << 0u << 0u << 1u << "no RemoteDesktop portal" << false;
        QTest::newRow("no keyboard offered")
            << kService << true << 2u << 0u << 0u << 1u << "offers no keyboard" << false;
        QTest::newRow("devices refused")
            << kService << true << 7u << 2u << 0u << 1u << "SelectDevices refused (response 2)" << false;
        QTest::newRow("user said no")
            << kService << true << 7u << 0u << 1u << 1u << "typing was not allowed" << true;
        QTest::newRow("start failed")
            << kService << true << 7u << 0u << 2u << 1u << "Start refused (response 2)" << false;
        QTest::newRow("allowed without keyboard")
            << kService << true << 7u << 0u << 0u << 2u << "allowed no keyboard" << false;
    }

    void fallsBack()
    {
        QFETCH(QString, service);
        QFETCH(bool, hasInterface);
        QFETCH(uint, deviceTypes);
        QFETCH(uint, selectCode);
        QFETCH(uint, startCode);
        QFETCH(uint, startDevices);
        QFETCH(QString, reason);
        QFETCH(bool, refused);
        m_portal->hasInterface = hasInterface;
        m_portal->deviceTypes = deviceTypes;
        m_portal->selectCode = selectCode;
        m_portal->startCode = startCode;
        m_portal->startDevices = startDevices;
        auto keys = sender(service);
        keys->start();
        QTRY_COMPARE(keys->state(), RemoteDesktopKeySender::State::Unavailable);
        QVERIFY2(keys->reason().contains(reason), qPrintable(keys->reason()));
        QCOMPARE(keys->refused(), refused);
        if (!m_portal->session.isEmpty())
            QTRY_VERIFY(m_portal->closed); // a half-made session is not left open
        // XWayland windows still get their keys; native ones are not pretended to.
        QVERIFY(keys->reaches(kXWayland));
        QVERIFY(!keys->reaches(kNative));
        keys->send(KeyCode::kV, KeyFlag::kCommand);
        QCOMPARE(m_x11->strokes.size(), 1);
        QVERIFY(m_portal->keys.isEmpty());
    }

    // A no is not asked again at every start, only when the user asks for it.
    void refusalIsRemembered()
    {
        m_portal->startCode = 1;
        auto first = sender();
        first->start();
        QTRY_VERIFY(first->refused());
        first.reset();

        m_portal->reset();
        auto next = sender();
        QVERIFY(next->refused());
        QCOMPARE(next->state(), RemoteDesktopKeySender::State::Unavailable);
        next->start();
        QTest::qWait(100);
        QVERIFY(m_portal->calls.isEmpty());

        next->askAgain();
        QTRY_COMPARE(next->state(), RemoteDesktopKeySender::State::Started);
        QVERIFY(!next->refused());
        QFile token(tokenFile());
        QVERIFY(token.open(QIODevice::ReadOnly));
        QCOMPARE(token.readAll(), QByteArray("token-2"));
    }

    // Ended from the desktop's indicator: not opened again behind the user's back; the
    // next paste that needs it asks again.
    void userEndsTheSession()
    {
        auto keys = sender();
        keys->start();
        QTRY_COMPARE(keys->state(), RemoteDesktopKeySender::State::Started);
        m_portal->emitClosed();
        QTRY_COMPARE(keys->state(), RemoteDesktopKeySender::State::Stopped);
        QVERIFY(keys->reason().contains(QLatin1String("ended")));
        QVERIFY(!keys->refused());
        QVERIFY(!keys->reaches(kNative));
        keys->send(KeyCode::kC, KeyFlag::kCommand);
        QCOMPARE(m_x11->strokes.size(), 1);
        QTest::qWait(100);
        QVERIFY(m_portal->keys.isEmpty());
        QCOMPARE(m_portal->calls.count(QStringLiteral("CreateSession")), 1);

        QVERIFY(keys->canAskToReach(kNative));
        int answered = 0;
        keys->askToReach([&answered] { ++answered; });
        QTRY_COMPARE(answered, 1);
        QCOMPARE(keys->state(), RemoteDesktopKeySender::State::Started);
        QCOMPARE(m_portal->calls.count(QStringLiteral("CreateSession")), 2);
        QVERIFY(keys->reaches(kNative));
    }

    // The session opens when a paste first asks for it; every caller hears the one answer,
    // and a refusal is not asked again by the next paste.
    void pasteAsksOnce_data()
    {
        QTest::addColumn<uint>("startCode");
        QTest::addColumn<bool>("reaches");
        QTest::newRow("allowed") << 0u << true;
        QTest::newRow("refused") << 1u << false;
    }
    void pasteAsksOnce()
    {
        QFETCH(uint, startCode);
        QFETCH(bool, reaches);
        m_portal->startCode = startCode;
        auto keys = sender();
        QTest::qWait(50);
        QVERIFY(m_portal->calls.isEmpty()); // nothing asked before a paste needs it
        QVERIFY(keys->canAskToReach(kNative));
        int answered = 0;
        keys->askToReach([&answered] { ++answered; });
        keys->askToReach([&answered] { ++answered; }); // a second paste while the dialog shows
        QCOMPARE(keys->state(), RemoteDesktopKeySender::State::Starting);
        QTRY_COMPARE(answered, 2);
        QCOMPARE(m_portal->calls.count(QStringLiteral("Start")), 1);
        QCOMPARE(keys->reaches(kNative), reaches);
        QCOMPARE(keys->canAskToReach(kNative), false);
        keys->askToReach([&answered] { ++answered; });
        QCOMPARE(answered, 3); // answered at once, nothing asked
        QCOMPARE(m_portal->calls.count(QStringLiteral("Start")), 1);
    }

private:
    QString tokenFile() const { return m_home->filePath(QStringLiteral("Tolvane/remote-desktop-token")); }

    std::shared_ptr<RemoteDesktopKeySender> sender(const QString& service = kService)
    {
        return std::make_shared<RemoteDesktopKeySender>(
            *m_bus.client, std::make_shared<XWaylandKeySender>(m_x11), tokenFile(), service);
    }

    PrivateBus m_bus;
    std::unique_ptr<FakeRemoteDesktop> m_portal;
    std::unique_ptr<QTemporaryDir> m_home;
    std::shared_ptr<FakeKeySender> m_x11;
};

QTEST_GUILESS_MAIN(TestRemoteDesktopKeys)
#include "test_remote_desktop_keys.moc"
