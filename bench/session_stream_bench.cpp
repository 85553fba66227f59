// SPDX-License-Identifier: MIT
// How much the session adds to consuming a long answer: the same event stream from a
// local server is read once by a bare AskStream and once through a Session (whose
// changed() observer does nothing), and the figures are printed side by side.
//
//   bench_session_stream [DELTAS]     (default 200000)
#include "desktop/dictation.h"
#include "desktop/fake/fake_desktop.h"
#include "desktop/fake/fake_speech.h"
#include "service/agent_client.h"
#include "session/session.h"
#include "tests/support/fixture_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <sys/resource.h>

#include <cstdio>
#include <memory>

namespace {

FixtureServer::Response longAnswer(int deltas)
{
    // Many events per write, as a fast service produces them.
    constexpr int kPerWrite = 500;
    QList<QByteArray> parts;
    QByteArray part;
    for (int i = 0; i < deltas; ++i) {
        part += "event: delta\ndata: {\"t\":\"word \"}\n\n";
        if ((i + 1) % kPerWrite == 0) {
            parts.append(part);
            part.clear();
        }
    }
    part += "event: done\ndata: {\"ms\":1234,\"route\":\"bench\"}\n\n";
    parts.append(part);
    return FixtureServer::Response::eventStream(parts);
}

long maxRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double bareStream(const AgentConfig& config, int* events)
{
    AskRequest request;
    request.text = QStringLiteral("bench");
    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<AskStream> stream = AgentClient::ask(request, config);
    QEventLoop loop;
    QString answer;
    QObject::connect(stream.get(), &AskStream::event, [&](const AskEvent& e) {
        ++*events;
        if (e.kind == AskEvent::Kind::Delta)
            answer += e.text;
    });
    QObject::connect(stream.get(), &AskStream::finished, &loop, &QEventLoop::quit);
    QObject::connect(stream.get(), &AskStream::failed, &loop, &QEventLoop::quit);
    loop.exec();
    return clock.nsecsElapsed() / 1e6;
}

double throughSession(const AgentConfig& config, int* changes, qsizetype* answerLength)
{
    FakeDesktop desktop;
    Session session(desktop.services(),
                    std::make_unique<Dictation>(std::make_unique<FakeAudioInput>(),
                                                std::make_unique<FakeSpeechRecognizer>()));
    session.setConfig(config);
    QEventLoop loop;
    QObject::connect(&session, &Session::changed, [&] {
        ++*changes;
        if (!session.routeLabel().isEmpty()) // set by `done`, the last event
            loop.quit();
    });
    session.begin(false, false);
    session.setRequest(QStringLiteral("bench"));
    QElapsedTimer clock;
    clock.start();
    session.send();
    loop.exec();
    const double ms = clock.nsecsElapsed() / 1e6;
    *answerLength = session.answer().size();
    return ms;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int deltas = argc > 1 ? QByteArray(argv[1]).toInt() : 200000;

    FixtureServer server;
    server.setResponse(longAnswer(deltas));
    const AgentConfig config{server.origin(), QStringLiteral("bench"), std::nullopt};

    // Two rounds, alternating, keeping the faster of each: the first connection and the
    // first allocations of a large answer cost more than the steady state.
    int bareEvents = 0;
    int changes = 0;
    qsizetype answerLength = 0;
    double bareMs = 1e18;
    double sessionMs = 1e18;
    long rssAfterBare = 0;
    for (int round = 0; round < 2; ++round) {
        bareEvents = 0;
        bareMs = qMin(bareMs, bareStream(config, &bareEvents));
        rssAfterBare = qMax(rssAfterBare, maxRssKiB());
        changes = 0;
        sessionMs = qMin(sessionMs, throughSession(config, &changes, &answerLength));
    }

    std::printf("deltas                 %d\n", deltas);
    std::printf("bare AskStream         %.1f ms (%d events, %.0f ns/event)\n", bareMs, bareEvents,
                bareMs * 1e6 / qMax(1, bareEvents));
    std::printf("through Session        %.1f ms (%d changes, %.0f ns/event)\n", sessionMs, changes,
                sessionMs * 1e6 / qMax(1, bareEvents));
    std::printf("session / bare         %.2f\n", sessionMs / qMax(0.001, bareMs));
    std::printf("answer length          %lld UTF-16 units\n", static_cast<long long>(answerLength));
    std::printf("max RSS                %ld KiB after bare, %ld KiB after session\n", rssAfterBare,
                maxRssKiB());
    return answerLength == qsizetype(deltas) * 5 ? 0 : 1;
}
