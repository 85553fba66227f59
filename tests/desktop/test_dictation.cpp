// SPDX-License-Identifier: MIT
// Dictation's life cycle against a scripted recogniser and a fake microphone.
#include "desktop/dictation.h"
#include "desktop/fake/fake_speech.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <thread>

namespace {

struct Rig {
    FakeAudioInput* audio = nullptr;
    FakeSpeechRecognizer* recognizer = nullptr;
    std::unique_ptr<Dictation> dictation;

    explicit Rig(bool withRecognizer = true)
    {
        auto a = std::make_unique<FakeAudioInput>();
        audio = a.get();
        std::unique_ptr<FakeSpeechRecognizer> r;
        if (withRecognizer) {
            r = std::make_unique<FakeSpeechRecognizer>();
            recognizer = r.get();
        }
        dictation = std::make_unique<Dictation>(std::move(a), std::move(r));
    }
};

// Collects what a stop() delivers and when.
struct StopResult {
    int calls = 0;
    QString text;
    qint64 afterMs = -1;
    QElapsedTimer clock;
    std::function<void(const QString&)> completion()
    {
        clock.start();
        return [this](const QString& t) {
            calls += 1;
            text = t;
            afterMs = clock.elapsed();
        };
    }
};

bool onMainThread()
{
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

} // namespace

class TestDictation : public QObject {
    Q_OBJECT

private slots:
    void withoutRecognizerStartFails_data();
    void withoutRecognizerStartFails();
    void audioFromAudioThreadReachesRequest();
    void partialsRunOnMainThreadWithCurrentTranscript();
    void stopReturnsFinalResultWhenItArrives();
    void stopSettlesForLastPartialAtLimit();
    void stopTrimsTranscript_data();
    void stopTrimsTranscript();
    void cancelDuringStopReturnsEmptyAtOnce();
    void recognitionErrorWhileRecordingKeepsRecording();
    void recognitionErrorDuringStopReturnsTranscriptSoFar();
    void completionRunsOnceWhateverComesFirst();
    void secondStartRestartsCleanly();
    void engineFailureIsReported();
    void stopWithoutRecordingAnswersAtOnce();
    void secondStopAnswersTheFirst();
    void permissions_data();
    void permissions();
    void slowModelLoadIsShown_data();
    void slowModelLoadIsShown();
};

void TestDictation::withoutRecognizerStartFails_data()
{
    QTest::addColumn<bool>("hasRecognizer");
    QTest::newRow("no recogniser") << false;
    QTest::newRow("recogniser unavailable") << true;
}

void TestDictation::withoutRecognizerStartFails()
{
    QFETCH(bool, hasRecognizer);
    Rig rig(hasRecognizer);
    if (rig.recognizer)
        rig.recognizer->available = false;

    const auto error = rig.dictation->start([](const QString&) {});
    QVERIFY(error.has_value());
    QCOMPARE(error->domain, QStringLiteral("Dictation"));
    QCOMPARE(error->code, 1);
    QCOMPARE(error->description, QStringLiteral("Speech recognition is not available"));
    QVERIFY(!rig.audio->isRunning());
    QVERIFY(!rig.dictation->isRecording());
    QVERIFY(!rig.audio->hasTap());
    QCOMPARE(rig.audio->starts, 0);
}

void TestDictation::audioFromAudioThreadReachesRequest()
{
    Rig rig;
    rig.recognizer->onDevice = false;
    QVERIFY(!rig.dictation->start([](const QString&) {}));
    QVERIFY(rig.dictation->isRecording());
    QCOMPARE(rig.recognizer->tasks->size(), 1);
    auto request = rig.recognizer->tasks->at(0)->request;
    QVERIFY(request->shouldReportPartialResults);
    QVERIFY(!request->requiresOnDeviceRecognition);

    std::vector<qint16> samples(2500);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = qint16(i);
    std::thread audioThread([&] { rig.audio->feed(samples); });
    audioThread.join();

    bool ended = true;
    const std::vector<qint16> got = request->take(1000, &ended);
    QCOMPARE(got, samples);
    QVERIFY(!ended);

    // stop() tells the request that the audio has ended.
    rig.dictation->stop([](const QString&) {});
    QVERIFY(!rig.audio->isRunning());
    QVERIFY(!rig.audio->hasTap());
    request->take(0, &ended);
    QVERIFY(ended);
}

void TestDictation::partialsRunOnMainThreadWithCurrentTranscript()
{
    Rig rig;
    QStringList partials;
    bool mainThread = true;
    QVERIFY(!rig.dictation->start([&](const QString& t) {
        mainThread = mainThread && onMainThread();
        partials.append(t);
    }));

    rig.recognizer->deliverPartial("hel");
    QTRY_COMPARE(partials, QStringList{"hel"});
    // Two results before either call has run: both calls show the newer text.
    rig.recognizer->deliverPartial("hello");
    rig.recognizer->deliverPartial("hello wor");
    QTRY_COMPARE(partials.size(), 3);
    QCOMPARE(partials, (QStringList{"hel", "hello wor", "hello wor"}));
    QCOMPARE(rig.dictation->transcript(), QStringLiteral("hello wor"));
    QVERIFY(mainThread);
}

void TestDictation::stopReturnsFinalResultWhenItArrives()
{
    Rig rig;
    QVERIFY(!rig.dictation->start([](const QString&) {}));
    rig.recognizer->deliverPartial("hello");
    QTRY_COMPARE(rig.dictation->transcript(), QStringLiteral("hello"));

    StopResult r;
    rig.dictation->stop(r.completion());
    QVERIFY(rig.dictation->isStopping());
    QTimer::singleShot(400, [&] { rig.recognizer->deliverFinal("hello world"); });
    QTRY_COMPARE(r.calls, 1);
    QCOMPARE(r.text, QStringLiteral("hello world"));
    QVERIFY2(r.afterMs >= 380 && r.afterMs < Dictation::kStopLimitMs, qPrintable(QString::number(r.afterMs)));
    QVERIFY(!rig.dictation->isStopping());
    // The recognition is over: task cancelled and dropped.
    QVERIFY(rig.recognizer->tasks->at(0)->destroyed);
    // The 1.2 s check finds nothing left to do.
    QTest::qWait(Dictation::kStopLimitMs);
    QCOMPARE(r.calls, 1);
}

void TestDictation::stopSettlesForLastPartialAtLimit()
{
    Rig rig;
    QVERIFY(!rig.dictation->start([](const QString&) {}));
    rig.recognizer->deliverPartial("make this");
    rig.recognizer->deliverPartial("make this shorter");
    QTRY_COMPARE(rig.dictation->transcript(), QStringLiteral("make this shorter"));

    StopResult r;
    rig.dictation->stop(r.completion());
    QTest::qWait(Dictation::kStopLimitMs - 200);
    QCOMPARE(r.calls, 0);
    QTRY_COMPARE(r.calls, 1);
    QCOMPARE(r.text, QStringLiteral("make this shorter"));
    QVERIFY2(r.afterMs >= Dictation::kStopLimitMs - 20, qPrintable(QString::number(r.afterMs)));
    QVERIFY(rig.recognizer->tasks->at(0)->cancelled);
}

void TestDictation::stopTrimsTranscript_data()
{
    QTest::addColumn<QString>("final");
    QTest::addColumn<QString>("expected");
    QTest::newRow("spaces and line breaks only") << " \n\t \r\n "
                                                 << "";
    QTest::newRow("around words") << "\n  hello world \n"
                                  << "hello world";
    QTest::newRow("inner spacing kept") << "hello  \n world"
                                        << "hello  \n world";
}

void TestDictation::stopTrimsTranscript()
{
    QFETCH(QString, final);
    QFETCH(QString, expected);
    Rig rig;
    QVERIFY(!rig.dictation->start([](const QString&) {}));
    StopResult r;
    rig.dictation->stop(r.completion());
    rig.recognizer->deliverFinal(final);
    QTRY_COMPARE(r.calls, 1);
    QCOMPARE(r.text, expected);
}

void TestDictation::cancelDuringStopReturnsEmptyAtOnce()
{
    Rig rig;
    QVERIFY(!rig.dictation->start([](const QString&) {}));
    rig.recognizer->deliverPartial("hello");
    QTRY_COMPARE(rig.dictation->transcript(), QStringLiteral("hello"));
    StopResult r;
    rig.dictation->stop(r.completion());
    rig.dictation->cancel();
    QCOMPARE(r.calls, 1);
    QCOMPARE(r.text, QString());
    QVERIFY(rig.recognizer->tasks->at(0)->cancelled);
    // A final result that was already on its way changes nothing.
    rig.recognizer->deliverFinal("hello world");
    QTest::qWait(50);
    QCOMPARE(r.calls, 1);
    // cancel() leaves the transcript as it was.
    QCOMPARE(rig.dictation->transcript(), QStringLiteral("hello"));
}

void TestDictation::recognitionErrorWhileRecordingKeepsRecording()
{
    Rig rig;
    QVERIFY(!rig.dictation->start([](const QString&) {}));
    rig.recognizer->deliverPartial("hello");
    rig.recognizer->deliverError("decoder hiccup");
    QTest::qWait(20);
    QVERIFY(rig.dictation->isRecording());
    QCOMPARE(rig.dictation->transcript(), QStringLiteral("hello"));
    StopResult r;
    rig.dictation->stop(r.completion());
    rig.recognizer->deliverFinal("hello there");
    QTRY_COMPARE(r.calls, 1);
    QCOMPARE(r.text, QStringLiteral("hello there"));
}

void TestDictation::recognitionErrorDuringStopReturnsTranscriptSoFar()
{
    Rig rig;
    QVERIFY(!rig.dictation->start([](const QString&) {}));
    rig.recognizer->deliverPartial("  hello ");
    StopResult r;
    rig.dictation->stop(r.completion());
    rig.recognizer->deliverError("decoder failed");
    QTRY_COMPARE(r.calls, 1);
    QCOMPARE(r.text, QStringLiteral("hello"));
    QVERIFY(r.afterMs < 500);
}

void TestDictation::completionRunsOnceWhateverComesFirst()
{
    Rig rig;
    QVERIFY(!rig.dictation->start([](const QString&) {}));
    StopResult r;
    rig.dictation->stop(r.completion());
    rig.recognizer->deliverFinal("one");
    rig.recognizer->deliverError("late error");
    QTRY_COMPARE(r.calls, 1);
    rig.dictation->cancel();
    QTest::qWait(Dictation::kStopLimitMs + 100);
    QCOMPARE(r.calls, 1);
    QCOMPARE(r.text, QStringLiteral("one"));
}

void TestDictation::secondStartRestartsCleanly()
{
    Rig rig;
    QStringList first, second;
    QVERIFY(!rig.dictation->start([&](const QString& t) { first.append(t); }));
    rig.recognizer->deliverPartial("old words");
    QTRY_COMPARE(first.size(), 1);
    // A result of the first recording still on its way when the second starts.
    rig.recognizer->deliverPartial("old words again", 0);

    QVERIFY(!rig.dictation->start([&](const QString& t) { second.append(t); }));
    QCOMPARE(rig.audio->starts, 2);
    QVERIFY(rig.dictation->isRecording());
    QCOMPARE(rig.dictation->transcript(), QString());
    QCOMPARE(rig.recognizer->tasks->size(), 2);
    QVERIFY(rig.recognizer->tasks->at(0)->cancelled);
    QVERIFY(rig.recognizer->tasks->at(1)->request != rig.recognizer->tasks->at(0)->request);

    // Audio now goes to the new request only.
    rig.audio->feed(std::vector<qint16>(100, 7));
    bool ended = false;
    QCOMPARE(rig.recognizer->tasks->at(1)->request->take(100, &ended).size(), size_t(100));
    QVERIFY(rig.recognizer->tasks->at(0)->request->take(0, &ended).empty());

    rig.recognizer->deliverPartial("new");
    // The partial reaches the callback through two queued calls: let both run before
    // stopping, which ends partial reports.
    QTRY_VERIFY(!second.isEmpty());
    StopResult r;
    rig.dictation->stop(r.completion());
    rig.recognizer->deliverFinal("new words");
    QTRY_COMPARE(r.calls, 1);
    QCOMPARE(r.text, QStringLiteral("new words"));
    QCOMPARE(first, QStringList{"old words"});
    QVERIFY(!second.isEmpty());
    QVERIFY(!second.contains("old words again"));
}

void TestDictation::engineFailureIsReported()
{
    Rig rig;
    rig.audio->startError = DictationError{"AudioInput", 2, "No microphone is connected"};
    const auto error = rig.dictation->start([](const QString&) {});
    QVERIFY(error.has_value());
    QCOMPARE(error->description, QStringLiteral("No microphone is connected"));
    QVERIFY(!rig.dictation->isRecording());
    QCOMPARE(rig.recognizer->tasks->size(), 0);

    // The next start, once the device is back, records normally.
    rig.audio->startError.reset();
    QVERIFY(!rig.dictation->start([](const QString&) {}));
    QVERIFY(rig.dictation->isRecording());
    QCOMPARE(rig.recognizer->tasks->size(), 1);
}

void TestDictation::stopWithoutRecordingAnswersAtOnce()
{
    Rig rig(false);
    QVERIFY(rig.dictation->start([](const QString&) {}).has_value());
    StopResult r;
    rig.dictation->stop(r.completion());
    QCOMPARE(r.calls, 0); // never from within stop()
    QTRY_COMPARE(r.calls, 1);
    QCOMPARE(r.text, QString());
    QVERIFY(r.afterMs < 500);
}

void TestDictation::secondStopAnswersTheFirst()
{
    Rig rig;
    QVERIFY(!rig.dictation->start([](const QString&) {}));
    rig.recognizer->deliverPartial("hello");
    QTRY_COMPARE(rig.dictation->transcript(), QStringLiteral("hello"));
    StopResult a, b;
    rig.dictation->stop(a.completion());
    rig.dictation->stop(b.completion());
    QCOMPARE(a.calls, 1);
    QCOMPARE(a.text, QStringLiteral("hello"));
    rig.recognizer->deliverFinal("hello world");
    QTRY_COMPARE(b.calls, 1);
}

void TestDictation::slowModelLoadIsShown_data()
{
    QTest::addColumn<int>("loadMs");      // when the model is in; -1: not before the end
    QTest::addColumn<QString>("end");     // how the recording ends: "stop", "cancel", "none"
    QTest::addColumn<bool>("shown");      // isLoadingModel() was true at some point
    QTest::addColumn<bool>("shownAtEnd"); // ... and still is when the test looks last
    QTest::newRow("loaded at once") << 0 << "none" << false << false;
    QTest::newRow("loaded before the notice") << 150 << "none" << false << false;
    QTest::newRow("loaded after the notice") << 600 << "none" << true << false;
    QTest::newRow("still loading") << -1 << "none" << true << true;
    QTest::newRow("cancelled while loading") << -1 << "cancel" << true << false;
    QTest::newRow("released while loading") << -1 << "stop" << true << false;
}

void TestDictation::slowModelLoadIsShown()
{
    QFETCH(int, loadMs);
    QFETCH(QString, end);
    QFETCH(bool, shown);
    QFETCH(bool, shownAtEnd);
    Rig rig;
    rig.recognizer->ready = loadMs == 0;
    int changes = 0;
    bool everShown = false;
    rig.dictation->setOnLoadingModelChanged([&] {
        QVERIFY(onMainThread());
        changes += 1;
        everShown = everShown || rig.dictation->isLoadingModel();
    });
    QVERIFY(!rig.dictation->start([](const QString&) {}));
    if (loadMs > 0)
        QTimer::singleShot(loadMs, [&] { rig.recognizer->ready = true; });
    QTest::qWait(Dictation::kLoadingNoticeMs - 100);
    QVERIFY(!rig.dictation->isLoadingModel()); // never before the notice time
    QTest::qWait(700);
    if (end == QLatin1String("cancel"))
        rig.dictation->cancel();
    else if (end == QLatin1String("stop")) {
        // The model is still loading after the release: the notice stays until stop()
        // answers (at the latest at the stop limit).
        bool answered = false;
        rig.dictation->stop([&](const QString&) { answered = true; });
        QVERIFY(rig.dictation->isLoadingModel());
        QVERIFY(QTest::qWaitFor([&] { return answered; }, Dictation::kStopLimitMs + 500));
    }
    QCOMPARE(everShown, shown);
    QCOMPARE(rig.dictation->isLoadingModel(), shownAtEnd);
    QCOMPARE(changes, (shown ? 1 : 0) + (shown && !shownAtEnd ? 1 : 0));
}

void TestDictation::permissions_data()
{
    QTest::addColumn<bool>("hasRecognizer");
    QTest::addColumn<bool>("available");
    QTest::addColumn<bool>("openable");
    QTest::addColumn<bool>("speech");
    QTest::addColumn<bool>("microphone");
    QTest::newRow("both") << true << true << true << true << true;
    QTest::newRow("microphone refused") << true << true << false << true << false;
    QTest::newRow("no model") << true << false << true << false << true;
    QTest::newRow("no recogniser, no microphone") << false << false << false << false << false;
}

void TestDictation::permissions()
{
    QFETCH(bool, hasRecognizer);
    QFETCH(bool, available);
    QFETCH(bool, openable);
    QFETCH(bool, speech);
    QFETCH(bool, microphone);
    FakeAudioInput audio;
    audio.openable = openable;
    FakeSpeechRecognizer recognizer;
    recognizer.available = available;

    std::optional<Dictation::Permissions> got;
    Dictation::requestPermissions(audio, hasRecognizer ? &recognizer : nullptr,
                                  [&](Dictation::Permissions p) { got = p; });
    QVERIFY(!got);
    QTRY_VERIFY(got.has_value());
    QCOMPARE(got->speech, speech);
    QCOMPARE(got->microphone, microphone);
    QCOMPARE(got->granted(), speech && microphone);
}

QTEST_GUILESS_MAIN(TestDictation)
#include "test_dictation.moc"
