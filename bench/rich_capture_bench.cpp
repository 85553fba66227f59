// SPDX-License-Identifier: MIT
// Focus capture through AT-SPI in a rich editor of 2000 paragraphs (a contenteditable, as
// web-mail compose boxes are), in Firefox and in Chromium: a selection across two
// paragraphs in the middle, and a caret in the middle. The goal is under 50 ms.
//
// Run inside a desktop session:
//   tests/support/desktop-session.sh build/bench/bench_rich_capture [runs]
#include "desktop/focus_context.h"
#include "desktop/x11/x11_desktop_services.h"
#include "tests/support/browser_args.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <unistd.h>

namespace {

constexpr int kParagraphs = 2000;

void print(const char* what, std::vector<double> ms)
{
    if (ms.empty()) {
        std::printf("%-56s no samples\n", what);
        return;
    }
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * ms.size()))]; };
    std::printf("%-56s median %7.2f ms  p90 %7.2f ms  max %7.2f ms  (n=%zu)\n", what, at(0.5), at(0.9),
                ms.back(), ms.size());
    std::fflush(stdout);
}

QByteArray page(bool caret)
{
    QByteArray html = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Compose</title></head><body>"
                      "<div id=\"ed\" contenteditable=\"true\">";
    for (int i = 0; i < kParagraphs; ++i)
        html += "<p>Paragraph " + QByteArray::number(i) +
            " of the message, with a few words of ordinary text to read.</p>";
    html += "</div><script>const ed = document.getElementById('ed'); ed.focus();"
            "const m = ed.children[" +
        QByteArray::number(kParagraphs / 2) + "].firstChild;";
    html += caret ? "const r = document.createRange(); r.setStart(m, 10); r.collapse(true);"
                  : "const r = document.createRange(); r.setStart(m, 10); r.setEnd(ed.children[" +
            QByteArray::number(kParagraphs / 2 + 1) + "].firstChild, 9);";
    html += "getSelection().removeAllRanges(); getSelection().addRange(r);"
            "ed.children[" +
        QByteArray::number(kParagraphs / 2) + "].scrollIntoView();</script></body></html>";
    return html;
}

void wait(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

void runBrowser(const DesktopServices& desktop, const QString& program, const QTemporaryDir& dir, int runs)
{
    const QString path = QStandardPaths::findExecutable(program);
    if (path.isEmpty()) {
        std::printf("%s is not installed\n", qPrintable(program));
        return;
    }
    for (const bool caret : {false, true}) {
        const QString file =
            dir.filePath(program + (caret ? QStringLiteral("-caret.html") : QStringLiteral(".html")));
        QFile out(file);
        out.open(QIODevice::WriteOnly);
        out.write(page(caret));
        out.close();
        const QString profile =
            dir.filePath(program + (caret ? QStringLiteral("-p2") : QStringLiteral("-p1")));
        QDir().mkpath(profile);
        QStringList args;
        BrowserArgs::forProfile(program, profile, args);
        args << QUrl::fromLocalFile(file).toString();
        QProcess browser;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), dir.path());
        browser.setProcessEnvironment(env);
        browser.setStandardOutputFile(QProcess::nullDevice());
        browser.setStandardErrorFile(QProcess::nullDevice());
        browser.start(path, args);

        // Wait until the page reads (the browser starts and builds its accessible tree).
        QElapsedTimer clock;
        clock.start();
        bool ready = false;
        while (!ready && clock.elapsed() < 90000) {
            const FocusContext c = FocusContext::capture(desktop);
            ready = c.before && c.before->contains(QLatin1String("Paragraph"));
            if (!ready)
                wait(500);
        }
        const QString label = program +
            (caret ? QStringLiteral(": caret, 2000 paragraphs")
                   : QStringLiteral(": selection, 2000 paragraphs"));
        if (!ready) {
            std::printf("%-56s page never read\n", qPrintable(label));
        } else {
            // The accessibility lookup alone, and the whole capture (with a caret only,
            // that includes the copy fallback's wait, which copies nothing).
            std::vector<double> lookup, whole;
            FocusContext last;
            const QString focusedAttribute = QString::fromLatin1(AccessibleAttribute::kFocusedUIElement);
            for (int i = 0; i < runs; ++i) {
                QElapsedTimer t;
                t.start();
                const auto element = desktop.accessibility->systemWide()->attribute(focusedAttribute);
                lookup.push_back(t.nsecsElapsed() / 1e6);
                wait(50);
                t.restart();
                last = FocusContext::capture(desktop);
                whole.push_back(t.nsecsElapsed() / 1e6);
                wait(50);
            }
            print(qPrintable(label + QStringLiteral(", AT-SPI")), lookup);
            print(qPrintable(label + QStringLiteral(", whole capture")), whole);
            std::printf("    selection %lld chars, before %lld, after %lld\n",
                        qlonglong(last.selection ? last.selection->size() : -1),
                        qlonglong(last.before ? last.before->size() : -1),
                        qlonglong(last.after ? last.after->size() : -1));
        }
        browser.terminate();
        if (!browser.waitForFinished(5000))
            browser.kill();
        browser.waitForFinished(2000);
    }
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    QTemporaryDir dir;
    DesktopServices desktop = createX11DesktopServices();
    desktop.accessibility->requestTrust(true);
    wait(200);
    for (const QString& program : {QStringLiteral("firefox-esr"), QStringLiteral("chromium")})
        runBrowser(desktop, program, dir, runs);
    return 0;
}
