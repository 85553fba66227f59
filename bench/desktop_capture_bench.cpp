// SPDX-License-Identifier: MIT
// Focus capture and insertion on a real X server: capture through AT-SPI on a 1 MB
// document, capture through the copy fallback, the accessibility lookup of a frozen
// application, and how closely the paste and the restore keep their 0.12 s / 0.72 s.
//
// Run inside a desktop session:
//   tests/support/desktop-session.sh build/bench/bench_desktop_capture [runs]
#include "desktop/focus_context.h"
#include "desktop/keystroke.h"
#include "desktop/x11/x11_desktop_services.h"
#include "tests/desktop/target_editor.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

const QString kEditorScript = QStringLiteral(TOLVANE_SOURCE_DIR "/tests/desktop/target_editor.py");

struct Figures {
    std::vector<double> ms;

    void print(const char* what) const
    {
        if (ms.empty()) {
            std::printf("%-52s no samples\n", what);
            return;
        }
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        const auto at = [&](double q) {
            return sorted[std::min(sorted.size() - 1, size_t(q * sorted.size()))];
        };
        std::printf("%-52s median %8.2f ms  p90 %8.2f ms  max %8.2f ms  (n=%zu)\n", what, at(0.5), at(0.9),
                    sorted.back(), sorted.size());
    }
};

double elapsedMs(const QElapsedTimer& clock)
{
    return clock.nsecsElapsed() / 1e6;
}

bool waitFrontmost(const DesktopServices& desktop, qint64 pid)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 5000) {
        const auto app = desktop.workspace->frontmostApplication();
        if (app && app->processId == pid)
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return false;
}

void wait(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Forwards to the real backends and notes when the paste and the restore happen.
class TimedKeySender : public KeySender {
public:
    explicit TimedKeySender(std::shared_ptr<KeySender> real) : m_real(std::move(real)) {}
    void send(quint16 keyCode, quint64 flags) override
    {
        if (clock)
            pasteAt = elapsedMs(*clock);
        m_real->send(keyCode, flags);
    }
    void pasteFinished() override { m_real->pasteFinished(); }
    const QElapsedTimer* clock = nullptr;
    double pasteAt = -1;

private:
    std::shared_ptr<KeySender> m_real;
};

class TimedClipboard : public Clipboard {
public:
    explicit TimedClipboard(std::shared_ptr<Clipboard> real) : m_real(std::move(real)) {}
    std::optional<QString> text() const override { return m_real->text(); }
    void setText(const QString& text) override { m_real->setText(text); }
    void clear() override { m_real->clear(); }
    qint64 changeCount() const override { return m_real->changeCount(); }
    ClipboardSnapshot snapshot() const override { return m_real->snapshot(); }
    bool ownerResponds() const override { return m_real->ownerResponds(); }
    // Reads are forwarded: the restore waits for the target to read the paste.
    qint64 readCount() const override { return m_real->readCount(); }
    bool ownedByUs() const override { return m_real->ownedByUs(); }
    std::optional<bool> ownedByApplicationOf(quint64 windowId) const override
    {
        return m_real->ownedByApplicationOf(windowId);
    }
    void restore(const ClipboardSnapshot& snapshot) override
    {
        if (clock)
            restoreAt = elapsedMs(*clock);
        m_real->restore(snapshot);
    }
    const QElapsedTimer* clock = nullptr;
    double restoreAt = -1;

private:
    std::shared_ptr<Clipboard> m_real;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "needs an X display: run it through tests/support/desktop-session.sh\n");
        return 2;
    }
    DesktopServices desktop = createX11DesktopServices();
    desktop.accessibility->requestTrust(true);

    TargetEditor editor(kEditorScript);
    if (!editor.waitReady() || !waitFrontmost(desktop, editor.pid())) {
        std::fprintf(stderr, "the target editor did not come up\n");
        return 1;
    }

    // 1 MB of prose with a selection in the middle.
    const QString line = QStringLiteral("The quick brown fox jumps over the lazy dog, again and again. ");
    QString document = line.repeated(1024 * 1024 / line.size() + 1).left(1024 * 1024);
    editor.set(document);
    const int middle = document.size() / 2;
    editor.select(middle, middle + 40);
    QGuiApplication::clipboard()->setText(QStringLiteral("bench clipboard"));
    std::printf("document: %lld characters\n", static_cast<long long>(document.size()));
    // The editor announces a million inserted characters to the accessibility bus; let it
    // finish, and take one capture that is not counted.
    wait(1000);
    FocusContext::capture(desktop);

    {
        Figures figures;
        for (int i = 0; i < runs; ++i) {
            QElapsedTimer clock;
            clock.start();
            const FocusContext context = FocusContext::capture(desktop);
            figures.ms.push_back(elapsedMs(clock));
            if (!context.selection || context.selection->size() != 40 || !context.before || !context.after) {
                std::fprintf(stderr,
                             "capture through AT-SPI did not find the selection (%.1f ms: "
                             "selection %lld, before %lld, after %lld)\n",
                             figures.ms.back(),
                             context.selection ? (long long)context.selection->size() : -1LL,
                             context.before ? (long long)context.before->size() : -1LL,
                             context.after ? (long long)context.after->size() : -1LL);
                return 1;
            }
        }
        figures.print("capture through AT-SPI, 1 MB document");
    }
    {
        editor.set(line.repeated(20));
        editor.select(10, 30);
        Figures figures;
        for (int i = 0; i < runs; ++i) {
            QElapsedTimer clock;
            clock.start();
            FocusContext::capture(desktop);
            figures.ms.push_back(elapsedMs(clock));
        }
        figures.print("capture through AT-SPI, 1.3 KB document");
    }

    // The same editor without its accessibility bridge: only the copy fallback works.
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));
        TargetEditor plain(kEditorScript, env);
        if (!plain.waitReady() || !waitFrontmost(desktop, plain.pid())) {
            std::fprintf(stderr, "the plain editor did not come up\n");
            return 1;
        }
        plain.set(line.repeated(20));
        plain.select(10, 30);
        Figures figures;
        for (int i = 0; i < runs; ++i) {
            QGuiApplication::clipboard()->setText(QStringLiteral("bench clipboard"));
            QElapsedTimer clock;
            clock.start();
            const FocusContext context = FocusContext::capture(desktop);
            figures.ms.push_back(elapsedMs(clock));
            if (!context.selection) {
                std::fprintf(stderr, "the copy fallback found no selection\n");
                return 1;
            }
        }
        figures.print("capture through the copy fallback");
    }

    // A frozen application: accessibility must give up within its budget.
    {
        editor.command({{"cmd", "present"}});
        waitFrontmost(desktop, editor.pid());
        editor.select(0, 10);
        Figures lookup;
        for (int i = 0; i < std::min(runs, 5); ++i) {
            ::kill(editor.pid(), SIGSTOP);
            QElapsedTimer clock;
            clock.start();
            const auto element = desktop.accessibility->systemWide()->attribute(
                QString::fromLatin1(AccessibleAttribute::kFocusedUIElement));
            lookup.ms.push_back(elapsedMs(clock));
            ::kill(editor.pid(), SIGCONT);
            wait(200);
        }
        lookup.print("accessibility lookup, frozen application");
    }

    // Insertion timing through the real backends, into the editor.
    {
        auto keys = std::make_shared<TimedKeySender>(desktop.keySender);
        auto clipboard = std::make_shared<TimedClipboard>(desktop.clipboard);
        DesktopServices timed = desktop;
        timed.keySender = keys;
        timed.clipboard = clipboard;
        editor.set(QString());
        Figures paste, restore;
        for (int i = 0; i < runs; ++i) {
            QGuiApplication::clipboard()->setText(QStringLiteral("previous"));
            QElapsedTimer clock;
            keys->clock = &clock;
            clipboard->clock = &clock;
            keys->pasteAt = clipboard->restoreAt = -1;
            const auto target = desktop.workspace->frontmostApplication();
            clock.start();
            Keystroke::insert(timed, QStringLiteral("x"), target);
            while (clipboard->restoreAt < 0 && clock.elapsed() < 3000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            paste.ms.push_back(keys->pasteAt - Keystroke::kPasteDelay.count());
            restore.ms.push_back(clipboard->restoreAt - Keystroke::kRestoreDelay.count());
        }
        paste.print("paste stroke, late by");
        restore.print("clipboard restore, late by");
        const QString text = editor.command({{"cmd", "get"}}).value(QStringLiteral("text")).toString();
        std::printf("pasted %lld of %d characters\n", static_cast<long long>(text.size()), runs);
    }
    return 0;
}
