// SPDX-License-Identifier: MIT
// HotKey's registry and event handling, against the in-memory backend.
#include "desktop/fake/fake_hot_key_platform.h"
#include "desktop/hot_key.h"
#include "hot_key_recorder.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTest>
#include <QThread>

namespace {

const quint32 kSpace = HotKey::kSpaceKeyCode;
const quint32 kOption = HotKey::kOptionModifiers;
const quint32 kOptionShift = HotKey::kOptionShiftModifiers;

using Recorder = HotKeyRecorder;

} // namespace

class TestHotKey : public QObject {
    Q_OBJECT

private slots:
    // Runs first: the identifiers are process-wide and start at 1.
    void idsStartAtOneAndShareOneHandler();
    void callbacksAreQueuedInEventOrder();
    void replyKeyWithoutReleaseConsumesRelease();
    void eventsWithoutKnownIdAreConsumed_data();
    void eventsWithoutKnownIdAreConsumed();
    void takenCombinationIsNotRegistered();
    void teardownUnregistersAndDropsQueuedCalls();
    void failedHandlerInstallIsRetried();
    void callbackPresentWhenQueuedCallRunsIsUsed();
    void withoutPlatformNothingRegisters();
    void endActiveGrabReachesPlatform();
};

void TestHotKey::idsStartAtOneAndShareOneHandler()
{
    auto platform = std::make_shared<FakeHotKeyPlatform>();
    QCOMPARE(HotKey::nextID(), 1u);

    HotKey ask(platform, kSpace, kOption);
    HotKey reply(platform, kSpace, kOptionShift);
    QCOMPARE(ask.id(), 1u);
    QCOMPARE(reply.id(), 2u);
    QCOMPARE(HotKey::nextID(), 3u);
    QCOMPARE(platform->installCalls, 1);
    QVERIFY(HotKey::isHandlerInstalled());
    QVERIFY(ask.isRegistered());
    QVERIFY(reply.isRegistered());

    // The system sees ('FENK', id) and the combination as given.
    QCOMPARE(platform->registrations.size(), size_t(2));
    QList<quint32> ids;
    for (const auto& [ref, r] : platform->registrations) {
        QCOMPARE(r.identifier.signature, 0x46454E4Bu);
        QCOMPARE(r.keyCode, kSpace);
        QCOMPARE(r.modifiers, r.identifier.id == 1 ? kOption : kOptionShift);
        ids.append(r.identifier.id);
    }
    std::sort(ids.begin(), ids.end());
    QCOMPARE(ids, (QList<quint32>{1, 2}));
}

void TestHotKey::callbacksAreQueuedInEventOrder()
{
    auto platform = std::make_shared<FakeHotKeyPlatform>();
    HotKey ask(platform, kSpace, kOption);
    HotKey reply(platform, kSpace, kOptionShift);
    Recorder rec;
    rec.attach(ask, "ask");
    rec.attach(reply, "reply", false);

    QCOMPARE(platform->deliver(HotKeyPlatform::kEventHotKeyPressed, ask.id()), 0);
    // Nothing runs inside the handler.
    QVERIFY(rec.calls.isEmpty());
    platform->deliver(HotKeyPlatform::kEventHotKeyReleased, ask.id());
    platform->deliver(HotKeyPlatform::kEventHotKeyPressed, reply.id());
    platform->deliver(HotKeyPlatform::kEventHotKeyPressed, ask.id());
    platform->deliver(HotKeyPlatform::kEventHotKeyReleased, ask.id());
    QVERIFY(rec.calls.isEmpty());

    QCoreApplication::processEvents();
    QCOMPARE(rec.calls, (QStringList{"ask:press", "ask:release", "reply:press", "ask:press", "ask:release"}));
    QVERIFY(rec.allOnMainThread);
}

void TestHotKey::replyKeyWithoutReleaseConsumesRelease()
{
    auto platform = std::make_shared<FakeHotKeyPlatform>();
    HotKey reply(platform, kSpace, kOptionShift);
    Recorder rec;
    rec.attach(reply, "reply", false);

    QCOMPARE(platform->deliver(HotKeyPlatform::kEventHotKeyReleased, reply.id()), 0);
    QCoreApplication::processEvents();
    QVERIFY(rec.calls.isEmpty());
}

void TestHotKey::eventsWithoutKnownIdAreConsumed_data()
{
    QTest::addColumn<int>("shape"); // 0 unknown id, 1 null event, 2 unreadable identifier, 3 odd kind
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("id not in registry") << 0 << QStringList();
    QTest::newRow("no event") << 1 << QStringList();
    QTest::newRow("identifier unreadable") << 2 << QStringList();
    // Any kind other than "pressed" counts as released.
    QTest::newRow("other kind is a release") << 3 << QStringList{"ask:release"};
}

void TestHotKey::eventsWithoutKnownIdAreConsumed()
{
    QFETCH(int, shape);
    QFETCH(QStringList, expected);
    auto platform = std::make_shared<FakeHotKeyPlatform>();
    HotKey ask(platform, kSpace, kOption);
    Recorder rec;
    rec.attach(ask, "ask");

    int status = -1;
    HotKeyPlatform::Event event;
    switch (shape) {
    case 0: status = platform->deliver(HotKeyPlatform::kEventHotKeyPressed, ask.id() + 1000); break;
    case 1: status = platform->deliver(nullptr); break;
    case 2:
        event.identifier.reset();
        status = platform->deliver(&event);
        break;
    case 3:
        event.kind = 7;
        event.identifier = HotKeyPlatform::Identifier{HotKey::kSignature, ask.id()};
        status = platform->deliver(&event);
        break;
    }
    QCOMPARE(status, 0);
    QCoreApplication::processEvents();
    QCOMPARE(rec.calls, expected);
}

void TestHotKey::takenCombinationIsNotRegistered()
{
    auto platform = std::make_shared<FakeHotKeyPlatform>();
    platform->taken.append(qMakePair(kSpace, kOption));
    {
        HotKey ask(platform, kSpace, kOption);
        QVERIFY(!ask.isRegistered());
        // Still in the registry, under a fresh id.
        QCOMPARE(HotKey::find(ask.id()), &ask);
        QVERIFY(platform->registrations.empty());
        // The other combination is unaffected.
        HotKey reply(platform, kSpace, kOptionShift);
        QVERIFY(reply.isRegistered());
        QCOMPARE(reply.id(), ask.id() + 1);
    }
    // Only the accepted registration had anything to undo.
    QCOMPARE(platform->unregistered.size(), 1);
}

void TestHotKey::teardownUnregistersAndDropsQueuedCalls()
{
    auto platform = std::make_shared<FakeHotKeyPlatform>();
    Recorder rec;
    quint32 id = 0;
    {
        auto ask = std::make_unique<HotKey>(platform, kSpace, kOption);
        rec.attach(*ask, "ask");
        id = ask->id();
        platform->deliver(HotKeyPlatform::kEventHotKeyPressed, id);
    }
    QVERIFY(platform->registrations.empty());
    QCOMPARE(platform->unregistered.size(), 1);
    QCOMPARE(HotKey::find(id), nullptr);
    // The press queued before the teardown finds no hot key and does nothing.
    QCoreApplication::processEvents();
    QVERIFY(rec.calls.isEmpty());
    // A later event with the old id is consumed.
    QCOMPARE(platform->deliver(HotKeyPlatform::kEventHotKeyPressed, id), 0);
    QCoreApplication::processEvents();
    QVERIFY(rec.calls.isEmpty());
}

void TestHotKey::failedHandlerInstallIsRetried()
{
    auto platform = std::make_shared<FakeHotKeyPlatform>();
    platform->failInstall = true;
    HotKey first(platform, kSpace, kOption);
    QVERIFY(!HotKey::isHandlerInstalled());
    QCOMPARE(platform->installCalls, 1);

    platform->failInstall = false;
    HotKey second(platform, kSpace, kOptionShift);
    QVERIFY(HotKey::isHandlerInstalled());
    QCOMPARE(platform->installCalls, 2);

    HotKey third(platform, kSpace, kOption | HotKeyPlatform::kCmdKey);
    QCOMPARE(platform->installCalls, 2);

    // With the handler in place, the first hot key's events arrive too.
    Recorder rec;
    rec.attach(first, "first");
    platform->deliver(HotKeyPlatform::kEventHotKeyPressed, first.id());
    QCoreApplication::processEvents();
    QCOMPARE(rec.calls, QStringList{"first:press"});
}

void TestHotKey::callbackPresentWhenQueuedCallRunsIsUsed()
{
    auto platform = std::make_shared<FakeHotKeyPlatform>();
    HotKey ask(platform, kSpace, kOption);
    Recorder rec;
    rec.attach(ask, "old");
    platform->deliver(HotKeyPlatform::kEventHotKeyPressed, ask.id());
    platform->deliver(HotKeyPlatform::kEventHotKeyReleased, ask.id());
    rec.attach(ask, "new");
    ask.onRelease = nullptr;
    QCoreApplication::processEvents();
    QCOMPARE(rec.calls, QStringList{"new:press"});
}

void TestHotKey::withoutPlatformNothingRegisters()
{
    const quint32 before = HotKey::nextID();
    HotKey ask(nullptr, kSpace, kOption);
    QVERIFY(!ask.isRegistered());
    QCOMPARE(ask.id(), before);
    QCOMPARE(HotKey::find(ask.id()), &ask);
    ask.endActiveGrab(); // harmless without a backend
}

void TestHotKey::endActiveGrabReachesPlatform()
{
    auto platform = std::make_shared<FakeHotKeyPlatform>();
    HotKey ask(platform, kSpace, kOption);
    ask.endActiveGrab();
    QCOMPARE(platform->endActiveGrabCalls, 1);
}

QTEST_GUILESS_MAIN(TestHotKey)
#include "test_hot_key.moc"
