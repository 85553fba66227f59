// SPDX-License-Identifier: MIT
// The GlobalShortcuts portal backend against a fake portal on a private bus: when it counts
// as bound, what falls through, and that each physical press gives one press and one release.
#include "desktop/wayland/command_hot_key_platform.h"
#include "desktop/wayland/portal_hot_key_platform.h"
#include "desktop/wayland/wayland_hot_keys.h"
#include "tests/support/fake_portal.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

struct FakeShortcut {
    QString id;
    QVariantMap properties;
};
Q_DECLARE_METATYPE(FakeShortcut)

QDBusArgument& operator<<(QDBusArgument& arg, const FakeShortcut& s)
{
    arg.beginStructure();
    arg << s.id << s.properties;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, FakeShortcut& s)
{
    arg.beginStructure();
    arg >> s.id >> s.properties;
    arg.endStructure();
    return arg;
}

namespace {

const QString kService = QStringLiteral("org.tolvane.test.Portal");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");

// The portal's side: answers CreateSession and BindShortcuts as configured and records
// the preferred triggers it was asked for.
class FakePortal : public QDBusVirtualObject {
public:
    explicit FakePortal(QDBusConnection bus) : m_bus(std::move(bus)) {}

    uint createCode = 0;
    uint bindCode = 0;
    QStringList boundIds{QStringLiteral("ask"), QStringLiteral("reply")};
    bool answers = true;         // sends the Response signals
    bool holdBind = false;       // BindShortcuts answers only on releaseBind() (the user confirms)
    bool unknownMethod = false;  // a portal without this interface's backend
    bool listsOnFailure = false; // the shortcuts listed next to a non-zero code
    QString session;
    QList<QVariantMap> bindings; // id -> preferred_trigger, one map per BindShortcuts

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.interface() != kInterface)
            return false;
        if (unknownMethod) {
            connection.send(
                message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                         QStringLiteral("no such interface")));
            return true;
        }
        QVariantMap options;
        uint code = 0;
        QVariantMap results;
        if (message.member() == QLatin1String("CreateSession")) {
            options = qdbus_cast<QVariantMap>(message.arguments().value(0));
            session = kPath + QStringLiteral("/session/x/") +
                options.value(QStringLiteral("session_handle_token")).toString();
            code = createCode;
            results[QStringLiteral("session_handle")] = session;
        } else if (message.member() == QLatin1String("BindShortcuts")) {
            options = qdbus_cast<QVariantMap>(message.arguments().value(3));
            QList<FakeShortcut> asked;
            message.arguments().value(1).value<QDBusArgument>() >> asked;
            QVariantMap triggers;
            for (const FakeShortcut& s : asked)
                triggers[s.id] = s.properties.value(QStringLiteral("preferred_trigger"));
            bindings << triggers;
            code = bindCode;
            // A portal lists shortcuts only for a binding that worked, but GNOME 48's sends
            // them with an unset code.
            if (code == 0 || listsOnFailure) {
                QList<FakeShortcut> bound;
                for (const QString& id : std::as_const(boundIds))
                    bound << FakeShortcut{id,
                                          {{QStringLiteral("description"), id},
                                           {QStringLiteral("trigger_description"),
                                            QStringLiteral("Press ") + triggers.value(id).toString()}}};
                results[QStringLiteral("shortcuts")] = QVariant::fromValue(bound);
            }
        } else {
            return false;
        }
        const bool held = holdBind && message.member() == QLatin1String("BindShortcuts");
        const QString request = answerRequest(m_bus, message, options, code, results, answers && !held);
        if (held)
            m_heldBind = {request, code, results};
        return true;
    }

    void releaseBind() { sendResponse(m_bus, m_heldBind.request, m_heldBind.code, m_heldBind.results); }

    // The user gave shortcut `id` other keys in the desktop's settings.
    void emitShortcutsChanged(const QString& id, const QString& description, const QString& sessionPath = {})
    {
        QDBusMessage signal =
            QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("ShortcutsChanged"));
        const QList<FakeShortcut> shortcuts{
            FakeShortcut{id, {{QStringLiteral("trigger_description"), description}}}};
        signal << QVariant::fromValue(QDBusObjectPath(sessionPath.isEmpty() ? session : sessionPath))
               << QVariant::fromValue(shortcuts);
        m_bus.send(signal);
    }

    void emitKey(const QString& member, const QString& id, const QString& sessionPath = {})
    {
        QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, member);
        signal << QVariant::fromValue(QDBusObjectPath(sessionPath.isEmpty() ? session : sessionPath)) << id
               << qulonglong(1) << QVariantMap();
        m_bus.send(signal);
    }

private:
    QDBusConnection m_bus;
    struct {
        QString request;
        uint code = 0;
        QVariantMap results;
    } m_heldBind;
};

} // namespace

class TestPortalHotKeys : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        qDBusRegisterMetaType<FakeShortcut>();
        qDBusRegisterMetaType<QList<FakeShortcut>>();
        QVERIFY(m_bus.start());
        m_client = m_bus.client.get();
        m_portalBus = m_bus.portal.get();
        m_portal = std::make_unique<FakePortal>(*m_portalBus);
        QVERIFY(m_portalBus->registerVirtualObject(kPath, m_portal.get()));
        QVERIFY(m_portalBus->registerService(kService));
    }

    void cleanupTestCase() { m_portalBus->unregisterObject(kPath); }

    // Each case starts with a portal that binds both shortcuts at once.
    void init()
    {
        m_portal->createCode = 0;
        m_portal->bindCode = 0;
        m_portal->boundIds = {QStringLiteral("ask"), QStringLiteral("reply")};
        m_portal->answers = true;
        m_portal->unknownMethod = false;
        m_portal->holdBind = false;
        m_portal->listsOnFailure = false;
        m_portal->bindings.clear();
    }

    void fallsThrough_data()
    {
        QTest::addColumn<QString>("service");
        QTest::addColumn<uint>("createCode");
        QTest::addColumn<uint>("bindCode");
        QTest::addColumn<QStringList>("boundIds");
        QTest::addColumn<bool>("answers");
        QTest::addColumn<bool>("unknownMethod");
        QTest::addColumn<QString>("reason");
        const QStringList both{QStringLiteral("ask"), QStringLiteral("reply")};
        QTest::newRow("empty list (Debian 12 KDE)")
            << kService << 0u << 0u << QStringList() << true << false << "bound 0 of our 2";
        QTest::newRow("only one bound") << kService << 0u << 0u << QStringList{QStringLiteral("ask")} << true
                                        << false << "bound 1 of our 2";
        QTest::newRow("no portal service") << QStringLiteral("org.tolvane.test.Absent") << 0u << 0u << both
                                           << true << false << "CreateSession:";
        QTest::newRow("no backend for the interface")
            << kService << 0u << 0u << both << true << true << "CreateSession: no such interface";
        QTest::newRow("session refused")
            << kService << 2u << 0u << both << true << false << "CreateSession refused (response 2)";
        QTest::newRow("user cancelled the binding")
            << kService << 0u << 1u << both << true << false << "BindShortcuts refused (response 1)";
        QTest::newRow("no answer") << kService << 0u << 0u << both << false << false << "no answer in time";
    }

    void fallsThrough()
    {
        QFETCH(QString, service);
        QFETCH(uint, createCode);
        QFETCH(uint, bindCode);
        QFETCH(QStringList, boundIds);
        QFETCH(bool, answers);
        QFETCH(bool, unknownMethod);
        QFETCH(QString, reason);
        m_portal->createCode = createCode;
        m_portal->bindCode = bindCode;
        m_portal->boundIds = boundIds;
        m_portal->answers = answers;
        m_portal->unknownMethod = unknownMethod;
        QString why;
        QElapsedTimer clock;
        clock.start();
        const auto platform = PortalHotKeyPlatform::create(*m_client, &why, 400, service);
        QVERIFY(!platform);
        QVERIFY2(why.contains(reason), qPrintable(why));
        // Bounded by the timeout given, and at once where the bus already knows the answer.
        QVERIFY2(clock.elapsed() < (answers ? 300 : 1000), qPrintable(QString::number(clock.elapsed())));
    }

    void bindsAndDeliversOnePressAndRelease()
    {
        QString why;
        const auto platform = PortalHotKeyPlatform::create(*m_client, &why, 1000, kService);
        QVERIFY2(platform, qPrintable(why));
        QCOMPARE(m_portal->bindings.size(), 1);
        // One session token at every start (a portal may file our shortcuts under it).
        QVERIFY(m_portal->session.endsWith(QLatin1String("/tolvane_shortcuts")));
        QCOMPARE(m_portal->bindings[0].value(QStringLiteral("ask")).toString(), QStringLiteral("ALT+space"));
        QCOMPARE(m_portal->bindings[0].value(QStringLiteral("reply")).toString(),
                 QStringLiteral("ALT+SHIFT+space"));

        QStringList seen;
        platform->installEventHandler([&](const HotKeyPlatform::Event* e) {
            seen << QStringLiteral("%1%2")
                        .arg(e->kind == HotKeyPlatform::kEventHotKeyPressed ? 'P' : 'R')
                        .arg(e->identifier ? e->identifier->id : 0);
            return 0;
        });
        QCOMPARE(platform->registerHotKey(49, HotKeyPlatform::kOptionKey, {7, 1}).status,
                 HotKeyPlatform::kNoErr);
        QCOMPARE(platform->registerHotKey(49, HotKeyPlatform::kOptionKey | HotKeyPlatform::kShiftKey, {7, 2})
                     .status,
                 HotKeyPlatform::kNoErr);
        QCOMPARE(m_portal->bindings.size(), 1); // the defaults: nothing to bind again

        m_portal->emitKey(QStringLiteral("Activated"), QStringLiteral("ask"));
        m_portal->emitKey(QStringLiteral("Activated"), QStringLiteral("ask")); // a held key's repeat
        m_portal->emitKey(QStringLiteral("Activated"), QStringLiteral("ask"),
                          kPath + QStringLiteral("/session/x/other"));
        m_portal->emitKey(QStringLiteral("Deactivated"), QStringLiteral("ask"));
        m_portal->emitKey(QStringLiteral("Deactivated"), QStringLiteral("ask")); // no press to end
        m_portal->emitKey(QStringLiteral("Activated"), QStringLiteral("reply"));
        m_portal->emitKey(QStringLiteral("Deactivated"), QStringLiteral("reply"));
        m_portal->emitKey(QStringLiteral("Activated"), QStringLiteral("unknown"));
        QTRY_COMPARE(seen,
                     (QStringList{QStringLiteral("P1"), QStringLiteral("R1"), QStringLiteral("P2"),
                                  QStringLiteral("R2")}));
        QTest::qWait(100);
        QCOMPARE(seen.size(), 4);
    }

    void followsALateAnswer_data()
    {
        QTest::addColumn<uint>("bindCode");
        QTest::addColumn<QStringList>("boundIds");
        QTest::addColumn<bool>("listsOnFailure");
        QTest::addColumn<QString>("failure");
        const QStringList both{QStringLiteral("ask"), QStringLiteral("reply")};
        QTest::newRow("confirmed") << 0u << both << false << QString();
        QTest::newRow("declined") << 1u << both << false
                                  << QStringLiteral("BindShortcuts refused (response 1)");
        QTest::newRow("one confirmed") << 0u << QStringList{QStringLiteral("ask")} << false
                                       << QStringLiteral("BindShortcuts bound 1 of our 2 shortcuts");
        QTest::newRow("confirmed, GNOME 48's unset code") << 2u << both << true << QString();
        QTest::newRow("unset code, one listed") << 2u << QStringList{QStringLiteral("ask")} << true
                                                << QStringLiteral("BindShortcuts refused (response 2)");
    }

    // A desktop that asks the user to confirm the shortcuts (GNOME's dialog) answers after
    // start-up gave up waiting: the platform waits, then follows the answer.
    void followsALateAnswer()
    {
        QFETCH(uint, bindCode);
        QFETCH(QStringList, boundIds);
        QFETCH(bool, listsOnFailure);
        QFETCH(QString, failure);
        m_portal->bindCode = bindCode;
        m_portal->boundIds = boundIds;
        m_portal->holdBind = true;
        m_portal->listsOnFailure = listsOnFailure;
        QString why;
        const auto platform = PortalHotKeyPlatform::create(*m_client, &why, 500, kService);
        QVERIFY2(platform, qPrintable(why));
        QCOMPARE(platform->binding(), PortalHotKeyPlatform::Binding::Waiting);
        int events = 0;
        platform->installEventHandler([&](const HotKeyPlatform::Event*) { return ++events, 0; });
        QCOMPARE(platform->registerHotKey(49, HotKeyPlatform::kOptionKey, {7, 1}).status,
                 HotKeyPlatform::kNoErr);
        QSignalSpy changed(platform.get(), &PortalHotKeyPlatform::bindingChanged);

        m_portal->releaseBind();
        QVERIFY(changed.wait(5000));
        QCOMPARE(platform->failure(), failure);
        QCOMPARE(platform->binding(),
                 failure.isEmpty() ? PortalHotKeyPlatform::Binding::Bound
                                   : PortalHotKeyPlatform::Binding::Failed);
        m_portal->emitKey(QStringLiteral("Activated"), QStringLiteral("ask"));
        m_portal->emitKey(QStringLiteral("Deactivated"), QStringLiteral("ask"));
        // Only a bound session's keys count.
        if (failure.isEmpty())
            QTRY_COMPARE(events, 2);
        QTest::qWait(100);
        QCOMPARE(events, failure.isEmpty() ? 2 : 0);
    }

    void replacementsAvoidTakenTriggers_data()
    {
        QTest::addColumn<QStringList>("taken");
        QTest::addColumn<quint32>("modifiers");
        QTest::addColumn<QStringList>("expected"); // from, to, from, to
        const quint32 alt = HotKeyPlatform::kOptionKey;
        const quint32 ctrlAlt = alt | HotKeyPlatform::kControlKey;
        QTest::newRow("GNOME's window menu on ours")
            << QStringList{QStringLiteral("ALT+space")} << alt
            << QStringList{QStringLiteral("ALT+SHIFT+space"), QStringLiteral("CTRL+ALT+SHIFT+space"),
                           QStringLiteral("ALT+space"), QStringLiteral("CTRL+ALT+space")};
        QTest::newRow("on our reply only: the pair moves")
            << QStringList{QStringLiteral("ALT+SHIFT+space")} << alt
            << QStringList{QStringLiteral("ALT+SHIFT+space"), QStringLiteral("CTRL+ALT+SHIFT+space"),
                           QStringLiteral("ALT+space"), QStringLiteral("CTRL+ALT+space")};
        QTest::newRow("nothing of ours taken")
            << QStringList{QStringLiteral("ALT+space")} << ctrlAlt << QStringList();
        QTest::newRow("window menu unbound") << QStringList() << alt << QStringList();
        QTest::newRow("the way out taken too")
            << QStringList{QStringLiteral("ALT+space"), QStringLiteral("CTRL+ALT+space")} << alt
            << QStringList();
    }
    void replacementsAvoidTakenTriggers()
    {
        QFETCH(QStringList, taken);
        QFETCH(quint32, modifiers);
        QFETCH(QStringList, expected);
        QStringList got;
        for (const auto& [from, to] : PortalHotKeyPlatform::replacementsAvoiding(
                 taken, 49, modifiers, modifiers | HotKeyPlatform::kShiftKey))
            got << from << to;
        QCOMPARE(got, expected);
    }

    // The desktop is offered the replaced triggers, from the first binding on; it names the
    // keys it bound, and later the ones the user gave in its settings.
    void offersReplacementsAndFollowsTheDesktopsWords()
    {
        QString why;
        const auto platform =
            PortalHotKeyPlatform::create(*m_client, &why, 1000, kService, {},
                                         PortalHotKeyPlatform::replacementsAvoiding(
                                             {QStringLiteral("ALT+space")}, 49, HotKeyPlatform::kOptionKey,
                                             HotKeyPlatform::kOptionKey | HotKeyPlatform::kShiftKey));
        QVERIFY2(platform, qPrintable(why));
        QCOMPARE(m_portal->bindings.size(), 1);
        QCOMPARE(m_portal->bindings[0].value(QStringLiteral("ask")).toString(),
                 QStringLiteral("CTRL+ALT+space"));
        QCOMPARE(m_portal->bindings[0].value(QStringLiteral("reply")).toString(),
                 QStringLiteral("CTRL+ALT+SHIFT+space"));
        // The application registers the setting's keys: nothing to bind again.
        QCOMPARE(platform->registerHotKey(49, HotKeyPlatform::kOptionKey, {7, 1}).status,
                 HotKeyPlatform::kNoErr);
        QCOMPARE(platform->registerHotKey(49, HotKeyPlatform::kOptionKey | HotKeyPlatform::kShiftKey, {7, 2})
                     .status,
                 HotKeyPlatform::kNoErr);
        QTest::qWait(50);
        QCOMPARE(m_portal->bindings.size(), 1);
        QCOMPARE(platform->triggerDescription(QStringLiteral("ask")), QStringLiteral("Press CTRL+ALT+space"));

        QSignalSpy changed(platform.get(), &PortalHotKeyPlatform::triggersChanged);
        m_portal->emitShortcutsChanged(QStringLiteral("ask"), QStringLiteral("Press <Alt>F5"),
                                       kPath + QStringLiteral("/session/x/other"));
        m_portal->emitShortcutsChanged(QStringLiteral("ask"), QStringLiteral("Press <Control><Alt>F5"));
        QVERIFY(changed.wait(2000));
        QCOMPARE(platform->triggerDescription(QStringLiteral("ask")),
                 QStringLiteral("Press <Control><Alt>F5"));
        QCOMPARE(platform->triggerDescription(QStringLiteral("reply")),
                 QStringLiteral("Press CTRL+ALT+SHIFT+space"));
        QTest::qWait(50);
        QCOMPARE(changed.size(), 1);
    }

    // The order of the ways on a Wayland desktop, with KDE's service and the portal faked on
    // the private bus.
    void choosesTheFirstWayThatWorks_data()
    {
        QTest::addColumn<bool>("kde");
        QTest::addColumn<QString>("portal"); // "binds", "empty", "asks", "absent"
        QTest::addColumn<int>("way");
        using Way = WaylandHotKeys::Way;
        QTest::newRow("KDE, its portal binding too") << true << "binds" << int(Way::KdeShortcuts);
        QTest::newRow("KDE 5.27: its portal binds nothing") << true << "empty" << int(Way::KdeShortcuts);
        QTest::newRow("a portal that binds (GNOME 48, Hyprland)") << false << "binds" << int(Way::Portal);
        QTest::newRow("a portal asking the user") << false << "asks" << int(Way::PortalConfirming);
        QTest::newRow("a portal that binds nothing") << false << "empty" << int(Way::Commands);
        QTest::newRow("no portal (sway, GNOME 43)") << false << "absent" << int(Way::Commands);
    }
    void choosesTheFirstWayThatWorks()
    {
        QFETCH(bool, kde);
        QFETCH(QString, portal);
        QFETCH(int, way);
        m_portal->unknownMethod = portal == QLatin1String("absent");
        m_portal->holdBind = portal == QLatin1String("asks");
        m_portal->boundIds = portal == QLatin1String("empty")
            ? QStringList()
            : QStringList{QStringLiteral("ask"), QStringLiteral("reply")};
        const auto cleanup =
            qScopeGuard([this] { m_portalBus->unregisterService(QStringLiteral("org.kde.kglobalaccel")); });
        if (kde)
            QVERIFY(m_portalBus->registerService(QStringLiteral("org.kde.kglobalaccel")));
        auto commands = std::make_shared<CommandHotKeyPlatform>();
        const WaylandHotKeys chosen = WaylandHotKeys::choose(commands, *m_client, *m_client, 300, kService);
        QCOMPARE(int(chosen.way), way);
        QVERIFY(chosen.primary);
        QCOMPARE(chosen.primary == commands, way == int(WaylandHotKeys::Way::Commands));
        QCOMPARE(bool(chosen.kde), way == int(WaylandHotKeys::Way::KdeShortcuts));
        QCOMPARE(bool(chosen.portal),
                 way == int(WaylandHotKeys::Way::Portal) ||
                     way == int(WaylandHotKeys::Way::PortalConfirming));
    }

    // The user's own combination is what the desktop is offered first (GNOME 48 shows it
    // in its dialog), and registering it binds nothing a second time.
    void offersTheUsersKeysFirst()
    {
        QString why;
        const auto platform =
            PortalHotKeyPlatform::create(*m_client, &why, 1000, kService,
                                         {{QStringLiteral("ask"), QStringLiteral("CTRL+ALT+space")},
                                          {QStringLiteral("reply"), QStringLiteral("CTRL+ALT+SHIFT+space")}});
        QVERIFY2(platform, qPrintable(why));
        QCOMPARE(m_portal->bindings.size(), 1);
        QCOMPARE(m_portal->bindings[0].value(QStringLiteral("ask")).toString(),
                 QStringLiteral("CTRL+ALT+space"));
        const quint32 ctrlAlt = HotKeyPlatform::kControlKey | HotKeyPlatform::kOptionKey;
        platform->registerHotKey(49, ctrlAlt, {7, 1});
        platform->registerHotKey(49, ctrlAlt | HotKeyPlatform::kShiftKey, {7, 2});
        QTest::qWait(100);
        QCOMPARE(m_portal->bindings.size(), 1);
    }

    void followsAChangedHotKey()
    {
        QString why;
        const auto platform = PortalHotKeyPlatform::create(*m_client, &why, 1000, kService);
        QVERIFY2(platform, qPrintable(why));
        const auto ask = platform->registerHotKey(49, HotKeyPlatform::kOptionKey, {7, 1});
        platform->registerHotKey(49, HotKeyPlatform::kOptionKey | HotKeyPlatform::kShiftKey, {7, 2});
        platform->unregisterHotKey(*ask.ref);
        // The ask key is made again with Ctrl+Alt+K (40 is K).
        QCOMPARE(
            platform->registerHotKey(40, HotKeyPlatform::kControlKey | HotKeyPlatform::kOptionKey, {7, 1})
                .status,
            HotKeyPlatform::kNoErr);
        QTRY_COMPARE(m_portal->bindings.size(), 2);
        QCOMPARE(m_portal->bindings[1].value(QStringLiteral("ask")).toString(), QStringLiteral("CTRL+ALT+k"));
        QCOMPARE(m_portal->bindings[1].value(QStringLiteral("reply")).toString(),
                 QStringLiteral("ALT+SHIFT+space"));
    }

    void triggerWords_data()
    {
        QTest::addColumn<quint32>("keyCode");
        QTest::addColumn<quint32>("modifiers");
        QTest::addColumn<QString>("words");
        QTest::newRow("Alt+Space") << 49u << HotKeyPlatform::kOptionKey << "ALT+space";
        QTest::newRow("Alt+Shift+Space")
            << 49u << (HotKeyPlatform::kOptionKey | HotKeyPlatform::kShiftKey) << "ALT+SHIFT+space";
        QTest::newRow("Command is Ctrl")
            << 0u << (HotKeyPlatform::kCmdKey | HotKeyPlatform::kShiftKey) << "CTRL+SHIFT+a";
        QTest::newRow("digit") << 18u << HotKeyPlatform::kControlKey << "CTRL+1";
        QTest::newRow("F5") << 96u << HotKeyPlatform::kOptionKey << "ALT+F5";
        QTest::newRow("no such key") << 200u << HotKeyPlatform::kOptionKey << "";
    }

    void triggerWords()
    {
        QFETCH(quint32, keyCode);
        QFETCH(quint32, modifiers);
        QFETCH(QString, words);
        QCOMPARE(PortalHotKeyPlatform::trigger(keyCode, modifiers), words);
    }

private:
    PrivateBus m_bus;
    QDBusConnection* m_client = nullptr;
    QDBusConnection* m_portalBus = nullptr;
    std::unique_ptr<FakePortal> m_portal;
};

QTEST_GUILESS_MAIN(TestPortalHotKeys)
#include "test_portal_hot_keys.moc"
