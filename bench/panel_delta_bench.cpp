// SPDX-License-Identifier: MIT
// Cost of one streamed delta in the answer panel: from the session's change notice to the
// panel painted again, measured at answers of about 1 KB and 20 KB. Streaming must not get
// slower as the answer grows. Prints figures; never fails.
//
//   bench_panel_delta [DELTA_CHARS] [one]     (QT_QPA_PLATFORM=offscreen works)

#include "panel/panel_view.h"
#include "session/session.h"

#include "desktop/dictation.h"
#include "desktop/fake/fake_desktop.h"
#include "desktop/fake/fake_speech.h"
#include "tests/support/fixture_server.h"
#include "tests/support/sse.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>
#include <vector>

using Response = FixtureServer::Response;

namespace {

struct Bucket {
    const char* name;
    qsizetype from;
    qsizetype to;
    std::vector<double> us;
};

double percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int deltaBytes = argc > 1 ? std::max(1, atoi(argv[1])) : 24;
    // "one" streams a single paragraph with no line breaks; otherwise a break every ~800.
    const bool paragraphs = !(argc > 2 && QByteArray(argv[2]) == "one");
    constexpr qsizetype kTotal = 21 * 1024;

    // Words of plain prose, as an answer streams them.
    QList<QByteArray> parts{sse("route", "{\"route\":\"R\",\"source\":\"S\"}")};
    const QString words = QStringLiteral("the quick brown fox jumps over a lazy dog and then ");
    qsizetype total = 0;
    int i = 0;
    while (total < kTotal) {
        QString piece;
        while (piece.size() < deltaBytes)
            piece += words.mid((i++ * 7) % words.size(), 6);
        if (paragraphs && total / 800 != (total + piece.size()) / 800)
            piece += QStringLiteral("\n\n");
        total += piece.size();
        parts << sse("delta", QJsonDocument(QJsonObject{{"t", piece}}).toJson(QJsonDocument::Compact));
    }
    parts << sse("done", "{\"ms\":900,\"route\":\"R\"}");

    FixtureServer server;
    server.setResponse(Response::eventStream(parts));
    FakeDesktop desktop;
    Session session(desktop.services(),
                    std::make_unique<Dictation>(std::make_unique<FakeAudioInput>(),
                                                std::make_unique<FakeSpeechRecognizer>()));
    session.setConfig(AgentConfig{server.origin(), QStringLiteral("tok"), std::nullopt});

    // Connected before the panel exists, so it runs before the panel's own refresh.
    QElapsedTimer clock;
    QObject::connect(&session, &Session::changed, [&] { clock.start(); });
    PanelView panel(&session);
    panel.show();

    std::vector<Bucket> buckets{{"1 KB", 768, 1280, {}}, {"20 KB", 19 * 1024, 21 * 1024, {}}};
    std::vector<double> all;
    std::vector<double> appliedAll;
    QObject::connect(&session, &Session::changed, [&] {
        if (!session.phase().is(Session::Phase::Kind::Answer) || session.answer().isEmpty())
            return;
        const double applied = double(clock.nsecsElapsed()) / 1000.0;
        panel.repaint(); // paint now, as the next frame would
        const double us = double(clock.nsecsElapsed()) / 1000.0;
        appliedAll.push_back(applied);
        all.push_back(us);
        for (Bucket& b : buckets)
            if (session.answer().size() >= b.from && session.answer().size() <= b.to)
                b.us.push_back(us);
    });

    session.begin(false, false);
    session.setRequest(QStringLiteral("write a long essay"));
    QElapsedTimer wall;
    wall.start();
    session.send();
    while (session.isStreaming() && wall.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

    std::printf("panel delta update (session change -> painted), %d-character deltas, %s, %lld deltas\n",
                deltaBytes, paragraphs ? "paragraphs of ~800 characters" : "one paragraph",
                static_cast<long long>(all.size()));
    for (const Bucket& b : buckets)
        std::printf("  answer %-6s  n=%-4zu  median %7.1f us   p90 %7.1f us   max %7.1f us\n", b.name,
                    b.us.size(), percentile(b.us, 0.5), percentile(b.us, 0.9), percentile(b.us, 1.0));
    const double small = percentile(buckets[0].us, 0.5);
    const double large = percentile(buckets[1].us, 0.5);
    if (small > 0)
        std::printf("  ratio 20 KB / 1 KB (median): %.2f   goal: under 2000 us per delta at 20 KB\n",
                    large / small);
    std::printf("  whole stream: %.1f ms for %lld characters\n", double(wall.elapsed()),
                static_cast<long long>(session.answer().size()));
    return 0;
}
