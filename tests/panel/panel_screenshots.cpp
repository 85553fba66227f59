// SPDX-License-Identifier: MIT
// Renders the answer panel in each phase, in the light and the dark appearance, to PNG
// files for the documentation: panel_screenshots OUTPUT_DIR (run on an X display, e.g.
// under xvfb-run). The session runs on the in-memory desktop and a local server.

#include "panel/panel_view.h"
#include "session/session.h"

#include "desktop/dictation.h"
#include "desktop/fake/fake_desktop.h"
#include "desktop/fake/fake_speech.h"
#include "tests/support/fixture_server.h"
#include "tests/support/sse.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QTextEdit>
#include <QTimer>

#include <cstdio>

using namespace std::chrono_literals;
using Response = FixtureServer::Response;

namespace {

QByteArray deltaOf(const QString& text)
{
    return sse("delta", QJsonDocument(QJsonObject{{"t", text}}).toJson(QJsonDocument::Compact));
}

void waitUntil(const std::function<bool()>& done, int ms = 5000)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

void settle(int ms = 900)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool save(PanelView& panel, const QString& path)
{
    const QImage shot = panel.grab().toImage();
    const int pad = 24;
    QImage out(shot.width() + 2 * pad, shot.height() + 2 * pad, QImage::Format_ARGB32);
    QPainter p(&out);
    // A neutral desktop behind the floating panel, so its rounded edge shows.
    const bool dark = Theme::isDark();
    p.fillRect(out.rect(), dark ? QColor(58, 62, 70) : QColor(204, 210, 218));
    p.drawImage(pad, pad, shot);
    p.end();
    return out.save(path);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: panel_screenshots OUTPUT_DIR\n");
        return 2;
    }
    const QString outDir = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(outDir)) {
        std::fprintf(stderr, "panel_screenshots: cannot create %s\n", argv[1]);
        return 1;
    }

    FakeDesktop desktop;
    auto speech = std::make_unique<FakeSpeechRecognizer>();
    FakeSpeechRecognizer* recognizer = speech.get();
    Session session(desktop.services(),
                    std::make_unique<Dictation>(std::make_unique<FakeAudioInput>(), std::move(speech)));
    FixtureServer server;
    session.setConfig(AgentConfig{server.origin(), QStringLiteral("tok"), std::nullopt});
    RunningApplication editor;
    editor.localizedName = QStringLiteral("Text Editor");
    desktop.workspace->frontmost = editor;
    auto field = std::make_shared<FakeElement>();
    field->attributes.insert(AccessibleAttribute::kSelectedText,
                             QStringLiteral("Could we move the design review to Thursday afternoon?"));
    desktop.accessibility->setFocused(field);

    const QString contextText = QStringLiteral("Hi Maya,\n\nThanks for the notes on the draft. ") +
        QStringLiteral("Could we move the design review to Thursday afternoon?") +
        QStringLiteral(" Tuesday is full with the release.\n\nSam");

    PanelView panel(&session);
    panel.setWindowFlags(Qt::FramelessWindowHint | Qt::Tool);
    panel.show();

    const QString answer =
        QStringLiteral("Hi Maya,\n\nThursday afternoon works for me. Shall we say 3pm in the usual room? "
                       "I'll send the updated slides beforehand.\n\nBest,\nSam");

    int failures = 0;
    for (const auto appearance : {Theme::Appearance::Light, Theme::Appearance::Dark}) {
        Theme::monitor()->setOverride(appearance);
        const QString suffix = appearance == Theme::Appearance::Dark ? "dark" : "light";
        auto shot = [&](const QString& name) {
            settle();
            const QString path = outDir + "/panel-" + name + "-" + suffix + ".png";
            if (!save(panel, path)) {
                std::fprintf(stderr, "panel_screenshots: cannot write %s\n", qPrintable(path));
                ++failures;
            }
        };

        desktop.clipboard->setText(QStringLiteral("Are you free on Thursday?"));
        session.begin(false, false);
        session.setRequest(QStringLiteral("reply yes, Thursday 3pm works"));
        shot("typing");

        // An empty field with the quick actions, and the text around the selection opened.
        field->attributes.insert(AccessibleAttribute::kValue, contextText);
        field->attributes.insert(AccessibleAttribute::kSelectedTextRange,
                                 TextRange{contextText.indexOf(QStringLiteral("Could")), 54});
        session.begin(false, false);
        shot("quick-actions");
        panel.setContextExpanded(true);
        shot("context");
        panel.setContextExpanded(false);
        field->attributes.remove(AccessibleAttribute::kValue);
        field->attributes.remove(AccessibleAttribute::kSelectedTextRange);

        desktop.clipboard->setText(
            QStringLiteral("Hi Sam, are you free on Thursday afternoon to go through the review slides? "
                           "I can do any time after 2pm, or Friday morning if that suits you better."));
        session.begin(false, true);
        shot("reply");

        session.begin(true, false);
        recognizer->deliverPartial(QStringLiteral("make it sound a bit warmer"));
        shot("listening");

        server.setResponse(Response::eventStream(
            {sse("route", "{\"route\":\"draft\",\"source\":\"local\"}"), deltaOf(answer)}, 10s));
        session.begin(false, false);
        session.setRequest(QStringLiteral("reply yes, Thursday 3pm works"));
        session.send();
        shot("thinking");

        server.setResponse(
            Response::eventStream({sse("route", "{\"route\":\"draft\",\"source\":\"local\"}"),
                                   deltaOf(answer), sse("done", "{\"ms\":1834,\"route\":\"draft\"}")}));
        session.begin(false, false);
        session.setRequest(QStringLiteral("reply yes, Thursday 3pm works"));
        session.send();
        waitUntil([&] { return !session.isStreaming(); });
        shot("answer");

        server.setResponse(
            Response::eventStream({sse("route", "{\"route\":\"live\",\"source\":\"web\"}"),
                                   sse("link",
                                       "{\"url\":\"https://example.test/scores\",\"message\":\"Live scores "
                                       "are on the match page.\"}"),
                                   sse("done", "{\"ms\":420,\"route\":\"live\"}")}));
        session.begin(false, false);
        session.setRequest(QStringLiteral("what's the score?"));
        session.send();
        waitUntil([&] { return !session.isStreaming(); });
        shot("link");

        session.setConfig(std::nullopt);
        session.begin(false, false);
        session.setRequest(QStringLiteral("summarise this"));
        session.send();
        shot("error");
        session.setConfig(AgentConfig{server.origin(), QStringLiteral("tok"), std::nullopt});
        session.close();
    }
    std::printf("panel_screenshots: wrote %s\n", qPrintable(outDir));
    return failures == 0 ? 0 : 1;
}
