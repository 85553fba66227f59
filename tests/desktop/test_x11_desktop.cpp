// SPDX-License-Identifier: MIT
// The real X11, XTest, clipboard and AT-SPI backends against real applications on a
// private X server: a GTK 3 editor we can read back, and xterm.
#include "desktop/focus_context.h"
#include "desktop/keystroke.h"
#include "desktop/x11/x11_desktop_services.h"
#include "tests/desktop/target_editor.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>

Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

constexpr int kWaitMs = TargetEditor::kWaitMs;
using Editor = TargetEditor;

QImage redImage()
{
    QImage image(16, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    return image;
}

bool keyIsDown(xcb_connection_t* c, xcb_keycode_t code)
{
    xcb_query_keymap_reply_t* keymap = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr);
    const bool down = keymap && (keymap->keys[code / 8] & (1 << (code % 8)));
    std::free(keymap);
    return down;
}

xcb_keycode_t keycodeOf(xcb_connection_t* c, xcb_keysym_t keysym)
{
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t* map =
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr);
    xcb_keycode_t found = 0;
    if (map) {
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
        for (int i = 0; i < count && !found; ++i) {
            if (syms[i * map->keysyms_per_keycode] == keysym)
                found = xcb_keycode_t(setup->min_keycode + i);
        }
    }
    std::free(map);
    return found;
}

} // namespace

class TestX11Desktop : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void frontmostNamesTheEditor();
    void captureThroughAccessibility_data();
    void captureThroughAccessibility();
    void copyFallbackRestoresTheClipboard_data();
    void copyFallbackRestoresTheClipboard();
    void insertPastesAndRestores();
    void heldModifierDoesNotSpoilThePaste_data();
    void heldModifierDoesNotSpoilThePaste();
    void xtermTakesAPaste();
    void xtermSelectionIsCopied();
    void hungApplicationDoesNotStallCapture();
    void hungClipboardOwnerDoesNotStall();

private:
    bool waitFrontmost(qint64 pid);
    void ownClipboardText(const QString& text);

    QTemporaryDir m_home;
    DesktopServices m_desktop;
    std::unique_ptr<Editor> m_editor;      // exposes its text through AT-SPI
    std::unique_ptr<Editor> m_plainEditor; // no accessibility bridge: copy fallback only
    std::unique_ptr<Editor> m_qtEditor;    // a Qt application: UTF-16 offsets
    xcb_connection_t* m_x = nullptr;
};

bool TestX11Desktop::waitFrontmost(qint64 pid)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kWaitMs) {
        const auto app = m_desktop.workspace->frontmostApplication();
        if (app && app->processId == pid)
            return true;
        QTest::qWait(20);
    }
    return false;
}

void TestX11Desktop::ownClipboardText(const QString& text)
{
    QGuiApplication::clipboard()->setText(text);
    QTRY_COMPARE(QGuiApplication::clipboard()->text(), text);
}

void TestX11Desktop::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("needs an X display (run through desktop-session.sh)");
    // A desktop entry gives the editor its display name.
    QVERIFY(m_home.isValid());
    QDir(m_home.path()).mkpath(QStringLiteral("applications"));
    QFile entry(m_home.filePath(QStringLiteral("applications/tolvane-target-editor.desktop")));
    QVERIFY(entry.open(QIODevice::WriteOnly));
    entry.write("[Desktop Entry]\nType=Application\nName=Target Editor\nName[de]=Zieleditor\n"
                "Exec=/usr/bin/python3 target_editor.py\nStartupWMClass=tolvane-target-editor\n");
    entry.close();
    qputenv("XDG_DATA_HOME", m_home.path().toLocal8Bit());

    m_desktop = createX11DesktopServices();
    QVERIFY(m_desktop.accessibility->requestTrust(true));
    QVERIFY(m_desktop.accessibility->isTrusted());

    int screen = 0;
    m_x = xcb_connect(nullptr, &screen);
    QVERIFY(!xcb_connection_has_error(m_x));

    m_editor = std::make_unique<Editor>(QStringLiteral(TOLVANE_SOURCE_DIR "/tests/desktop/target_editor.py"));
    QVERIFY(m_editor->waitReady());
    QVERIFY(waitFrontmost(m_editor->pid()));
}

void TestX11Desktop::cleanupTestCase()
{
    m_editor.reset();
    m_plainEditor.reset();
    m_qtEditor.reset();
    if (m_x)
        xcb_disconnect(m_x);
}

void TestX11Desktop::frontmostNamesTheEditor()
{
    m_editor->present();
    QVERIFY(waitFrontmost(m_editor->pid()));
    const std::optional<RunningApplication> app = m_desktop.workspace->frontmostApplication();
    QVERIFY(app);
    QCOMPARE(app->processId, m_editor->pid());
    QCOMPARE(app->localizedName, std::optional<QString>(QStringLiteral("Target Editor")));
    QCOMPARE(app->windowInstance, QStringLiteral("tolvane-target-editor"));
    QVERIFY(app->windowId != 0);
}

void TestX11Desktop::captureThroughAccessibility_data()
{
    QTest::addColumn<bool>("qt");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("start"); // code points (the editors convert to their own offsets)
    QTest::addColumn<int>("end");
    QTest::addColumn<std::optional<QString>>("selection");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");

    const std::optional<QString> none;
    // Every row runs against the GTK editor (offsets in code points) and the Qt editor
    // (offsets in UTF-16 units).
    for (const bool qt : {false, true}) {
        const auto row = [qt](const char* name) {
            const QString label = QLatin1String(qt ? "qt: " : "gtk: ") + QLatin1String(name);
            return &(QTest::newRow(qPrintable(label)) << qt);
        };
        *row("selection") << QStringLiteral("Hello brave new world") << 6 << 15
                          << std::optional<QString>(QStringLiteral("brave new")) << QStringLiteral("Hello ")
                          << QStringLiteral(" world");
        // The emoji before the selection is one code point and two UTF-16 units.
        *row("emoji before and inside")
            << QStringLiteral("\U0001F600\U0001F600 caf\u00e9 \U0001F44D ok") << 3 << 10
            << std::optional<QString>(QStringLiteral("caf\u00e9 \U0001F44D "))
            << QStringLiteral("\U0001F600\U0001F600 ") << QStringLiteral("ok");
        *row("multi-line selection") << QStringLiteral("line one\nline two\nline three") << 5 << 13
                                     << std::optional<QString>(QStringLiteral("one\nline"))
                                     << QStringLiteral("line ") << QStringLiteral(" two\nline three");
        // Long texts: only what is kept is fetched, and no character is split at the cut.
        // (Qt's accessibility takes longer than a call may to hand out a long run of flags;
        // capture then goes without the surroundings, so this row is for GTK.)
        if (!qt) {
            const QString flag = QStringLiteral("\U0001F1E9\U0001F1EA");
            const QString accented = QStringLiteral("e\u0301");
            // The odd letter after the flags puts the fetched window's start inside a flag.
            *row("10000 flags before, 1500 accented letters after")
                << flag.repeated(10000) + QStringLiteral("aSEL") + accented.repeated(1500) << 20001 << 20004
                << std::optional<QString>(QStringLiteral("SEL")) << flag.repeated(2999) + QStringLiteral("a")
                << accented.repeated(1000);
        }
        // Accented letters are two code points and two UTF-16 units each.
        *row("1500 accented letters after")
            << QStringLiteral("x").repeated(4000) + QStringLiteral("SEL") +
                QStringLiteral("e\u0301").repeated(1500)
            << 4000 << 4003 << std::optional<QString>(QStringLiteral("SEL"))
            << QStringLiteral("x").repeated(3000) << QStringLiteral("e\u0301").repeated(1000);
        *row("caret only") << QStringLiteral("abc def") << 3 << 3 << none << QStringLiteral("abc")
                           << QStringLiteral(" def");
        *row("caret at the start") << QStringLiteral("abc def") << 0 << 0 << none << QString()
                                   << QStringLiteral("abc def");
    }
}

void TestX11Desktop::captureThroughAccessibility()
{
    QFETCH(bool, qt);
    QFETCH(QString, text);
    QFETCH(int, start);
    QFETCH(int, end);
    QFETCH(std::optional<QString>, selection);
    QFETCH(QString, before);
    QFETCH(QString, after);

    if (qt && !m_qtEditor) {
        m_qtEditor =
            std::make_unique<Editor>(QStringLiteral(TOLVANE_BINARY_DIR "/tests/desktop/target_editor_qt"));
        QVERIFY(m_qtEditor->waitReady());
    }
    Editor* editor = qt ? m_qtEditor.get() : m_editor.get();
    editor->present();
    QVERIFY(waitFrontmost(editor->pid()));
    editor->set(text);
    if (start == end)
        editor->caret(start);
    else
        editor->select(start, end);
    ownClipboardText(QStringLiteral("untouched"));
    const qint64 count = m_desktop.clipboard->changeCount();

    const FocusContext context = FocusContext::capture(m_desktop);

    QVERIFY(context.app);
    QCOMPARE(context.app->processId, editor->pid());
    QCOMPARE(context.selection, selection);
    QCOMPARE(context.before, std::optional<QString>(before));
    QCOMPARE(context.after, std::optional<QString>(after));
    if (selection) // read through accessibility: no copy was made
        QCOMPARE(m_desktop.clipboard->changeCount(), count);
    QCOMPARE(m_desktop.clipboard->text(), std::optional<QString>(QStringLiteral("untouched")));
}

void TestX11Desktop::copyFallbackRestoresTheClipboard_data()
{
    QTest::addColumn<QString>("owner"); // who holds the user's clipboard: "us", "editor"
    QTest::addColumn<bool>("image");
    QTest::addColumn<bool>("selectSomething");

    QTest::newRow("text and image of ours") << QStringLiteral("us") << true << true;
    QTest::newRow("another application's text") << QStringLiteral("editor") << false << true;
    QTest::newRow("another application's image") << QStringLiteral("editor") << true << true;
    QTest::newRow("nothing selected") << QStringLiteral("us") << false << false;
}

void TestX11Desktop::copyFallbackRestoresTheClipboard()
{
    QFETCH(QString, owner);
    QFETCH(bool, image);
    QFETCH(bool, selectSomething);

    if (!m_plainEditor) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));
        m_plainEditor = std::make_unique<Editor>(
            QStringLiteral(TOLVANE_SOURCE_DIR "/tests/desktop/target_editor.py"), env);
        QVERIFY(m_plainEditor->waitReady());
    }

    // The user's clipboard, held by us or by the accessible editor.
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (owner == QLatin1String("us")) {
        auto* data = new QMimeData;
        data->setText(QStringLiteral("user text"));
        if (image)
            data->setImageData(redImage());
        clipboard->setMimeData(data);
    } else if (image) {
        m_editor->command({{"cmd", "clip_image"}});
    } else {
        m_editor->command({{"cmd", "clip_text"}, {"text", "editor's text"}});
    }
    QTRY_VERIFY(image ? clipboard->mimeData()->hasImage() : clipboard->mimeData()->hasText());
    const QString textBefore = clipboard->text();
    const QImage imageBefore = image ? qvariant_cast<QImage>(clipboard->mimeData()->imageData()) : QImage();

    m_plainEditor->present();
    QVERIFY(waitFrontmost(m_plainEditor->pid()));
    m_plainEditor->set(QStringLiteral("pick the middle word"));
    if (selectSomething)
        m_plainEditor->select(5, 8);
    else
        m_plainEditor->caret(5);

    const FocusContext context = FocusContext::capture(m_desktop);

    QVERIFY(context.app);
    QCOMPARE(context.app->processId, m_plainEditor->pid());
    QCOMPARE(context.selection,
             selectSomething ? std::optional<QString>(QStringLiteral("the")) : std::optional<QString>());
    QVERIFY(!context.before);
    QVERIFY(!context.after);
    // The user's clipboard is back.
    QCOMPARE(clipboard->text(), textBefore);
    if (image) {
        const QImage after = qvariant_cast<QImage>(clipboard->mimeData()->imageData());
        QCOMPARE(after.convertToFormat(QImage::Format_RGB32),
                 imageBefore.convertToFormat(QImage::Format_RGB32));
    }
}

void TestX11Desktop::insertPastesAndRestores()
{
    m_editor->present();
    QVERIFY(waitFrontmost(m_editor->pid()));
    m_editor->set(QStringLiteral("Dear team,\n"));
    m_editor->caret(11);
    const std::optional<RunningApplication> target = m_desktop.workspace->frontmostApplication();
    QVERIFY(target);
    ownClipboardText(QStringLiteral("previous clip"));

    // Another window takes the focus, as the answer panel does.
    QWidget other;
    other.setWindowTitle(QStringLiteral("panel stand-in"));
    other.resize(200, 100);
    other.show();
    other.activateWindow();
    QVERIFY(waitFrontmost(QCoreApplication::applicationPid()));
    other.hide();

    const QString answer = QStringLiteral("Answer \u2713 \U0001F600 done");
    Keystroke::insert(m_desktop, answer, target);
    QCOMPARE(m_desktop.clipboard->text(), std::optional<QString>(answer));
    QTRY_COMPARE_WITH_TIMEOUT(m_editor->text(), QStringLiteral("Dear team,\n") + answer, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_desktop.clipboard->text(),
                              std::optional<QString>(QStringLiteral("previous clip")), kWaitMs);
}

void TestX11Desktop::heldModifierDoesNotSpoilThePaste_data()
{
    QTest::addColumn<uint>("keysym");
    QTest::newRow("Alt from the hot key") << 0xffe9u;       // Alt_L
    QTest::newRow("Shift from Alt+Shift+Space") << 0xffe1u; // Shift_L
}

void TestX11Desktop::heldModifierDoesNotSpoilThePaste()
{
    QFETCH(uint, keysym);
    m_editor->present();
    QVERIFY(waitFrontmost(m_editor->pid()));
    m_editor->set(QString());
    ownClipboardText(QStringLiteral("before the stroke"));
    const xcb_keycode_t held = keycodeOf(m_x, keysym);
    QVERIFY(held != 0);
    // The user still holds the modifier of the hot key.
    xcb_test_fake_input(m_x, XCB_KEY_PRESS, held, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(m_x);
    std::free(xcb_get_input_focus_reply(m_x, xcb_get_input_focus(m_x), nullptr));
    QVERIFY(keyIsDown(m_x, held));

    Keystroke::insert(m_desktop, QStringLiteral("with a key held"),
                      m_desktop.workspace->frontmostApplication());
    QTRY_COMPARE_WITH_TIMEOUT(m_editor->text(), QStringLiteral("with a key held"), kWaitMs);
    // No key is left down by the stroke.
    QVERIFY(!keyIsDown(m_x, held));
    QVERIFY(!keyIsDown(m_x, keycodeOf(m_x, 0xffe3 /* Control_L */)));
    QVERIFY(!keyIsDown(m_x, keycodeOf(m_x, 'v')));
    // Let the restore run before the next insertion starts.
    QTRY_COMPARE_WITH_TIMEOUT(m_desktop.clipboard->text(),
                              std::optional<QString>(QStringLiteral("before the stroke")), kWaitMs);
}

void TestX11Desktop::xtermTakesAPaste()
{
    const QString xterm = QStandardPaths::findExecutable(QStringLiteral("xterm"));
    if (xterm.isEmpty())
        QSKIP("xterm is not installed");
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("typed"));
    QProcess terminal;
    terminal.start(xterm,
                   {QStringLiteral("-e"), QStringLiteral("sh"), QStringLiteral("-c"),
                    QStringLiteral("stty -echo; cat > \"$0\""), out});
    QVERIFY(terminal.waitForStarted());
    QVERIFY(waitFrontmost(terminal.processId()));
    ownClipboardText(QStringLiteral("kept"));
    QTest::qWait(300); // the shell inside sets up its terminal

    Keystroke::insert(m_desktop, QStringLiteral("pasted into xterm\n"),
                      m_desktop.workspace->frontmostApplication());
    QTRY_COMPARE_WITH_TIMEOUT(
        [&] {
            QFile file(out);
            return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
        }(),
        QStringLiteral("pasted into xterm\n"), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_desktop.clipboard->text(), std::optional<QString>(QStringLiteral("kept")),
                              kWaitMs);
    terminal.terminate();
    terminal.waitForFinished(2000);
}

void TestX11Desktop::xtermSelectionIsCopied()
{
    const QString xterm = QStandardPaths::findExecutable(QStringLiteral("xterm"));
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (xterm.isEmpty() || xdotool.isEmpty())
        QSKIP("needs xterm and xdotool");
    QProcess terminal;
    terminal.start(xterm,
                   {QStringLiteral("-geometry"), QStringLiteral("40x5+0+0"), QStringLiteral("-e"),
                    QStringLiteral("sh"), QStringLiteral("-c"),
                    QStringLiteral("printf 'selectme\\n'; sleep 30")});
    QVERIFY(terminal.waitForStarted());
    QVERIFY(waitFrontmost(terminal.processId()));
    const auto app = m_desktop.workspace->frontmostApplication();
    QVERIFY(app);
    QTest::qWait(300);
    // The user double-clicks the word: xterm selects it (PRIMARY), as xterm users copy.
    QCOMPARE(QProcess::execute(xdotool,
                               {QStringLiteral("mousemove"), QStringLiteral("--window"),
                                QString::number(app->windowId), QStringLiteral("20"), QStringLiteral("8"),
                                QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"),
                                QStringLiteral("1")}),
             0);
    QTRY_COMPARE(QGuiApplication::clipboard()->text(QClipboard::Selection), QStringLiteral("selectme"));
    ownClipboardText(QStringLiteral("user clip"));

    const FocusContext context = FocusContext::capture(m_desktop);
    QCOMPARE(context.app->processId, terminal.processId());
    QCOMPARE(context.selection, std::optional<QString>(QStringLiteral("selectme")));
    QCOMPARE(m_desktop.clipboard->text(), std::optional<QString>(QStringLiteral("user clip")));
    terminal.kill();
    terminal.waitForFinished(2000);
}

void TestX11Desktop::hungApplicationDoesNotStallCapture()
{
    m_editor->present();
    QVERIFY(waitFrontmost(m_editor->pid()));
    m_editor->set(QStringLiteral("frozen text"));
    m_editor->select(0, 6);
    ownClipboardText(QStringLiteral("ours"));

    ::kill(m_editor->pid(), SIGSTOP);
    QElapsedTimer clock;
    clock.start();
    const FocusContext context = FocusContext::capture(m_desktop);
    const qint64 elapsed = clock.elapsed();
    // Checked while the editor is still frozen: once it runs again it handles the queued
    // copy stroke and takes the clipboard, as any late copy would.
    QCOMPARE(m_desktop.clipboard->text(), std::optional<QString>(QStringLiteral("ours")));
    ::kill(m_editor->pid(), SIGCONT);

    QVERIFY(context.app);
    QVERIFY(!context.selection);
    // The accessibility budget plus the copy fallback's deadline, with room for a slow
    // machine; without time-outs a frozen application costs seconds per call.
    QVERIFY2(elapsed < 1500, qPrintable(QString::number(elapsed)));
    // Thawed, the editor handles the copy stroke it was sent, late; the user's clipboard is
    // put back over that copy.
    const qint64 thawed = m_desktop.clipboard->changeCount();
    QTRY_VERIFY_WITH_TIMEOUT(m_desktop.clipboard->changeCount() >= thawed + 2, kWaitMs);
    QCOMPARE(m_desktop.clipboard->text(), std::optional<QString>(QStringLiteral("ours")));
}

void TestX11Desktop::hungClipboardOwnerDoesNotStall()
{
    // The accessible editor holds the user's clipboard and freezes.
    m_editor->command({{"cmd", "clip_text"}, {"text", "frozen owner's text"}});
    QTRY_COMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("frozen owner's text"));
    if (!m_plainEditor) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));
        m_plainEditor = std::make_unique<Editor>(
            QStringLiteral(TOLVANE_SOURCE_DIR "/tests/desktop/target_editor.py"), env);
        QVERIFY(m_plainEditor->waitReady());
    }
    m_plainEditor->present();
    QVERIFY(waitFrontmost(m_plainEditor->pid()));
    m_plainEditor->set(QStringLiteral("some words"));
    m_plainEditor->select(0, 4);
    ::kill(m_editor->pid(), SIGSTOP);

    QElapsedTimer clock;
    clock.start();
    const FocusContext context = FocusContext::capture(m_desktop);
    const qint64 captureMs = clock.elapsed();
    clock.restart();
    Keystroke::insert(m_desktop, QStringLiteral("answer over a frozen clipboard"), context.app);
    const qint64 insertMs = clock.elapsed();
    QTRY_COMPARE_WITH_TIMEOUT(m_plainEditor->text(), QStringLiteral("answer over a frozen clipboard words"),
                              kWaitMs);
    ::kill(m_editor->pid(), SIGCONT);

    // No copy was tried (its result could not have been undone), and nothing waited on the
    // frozen owner: Qt alone would wait 5 s for each of its answers.
    QVERIFY(!context.selection);
    QVERIFY2(captureMs < 1000, qPrintable(QString::number(captureMs)));
    QVERIFY2(insertMs < 1000, qPrintable(QString::number(insertMs)));
    // There was nothing that could be saved, so the answer stays.
    QTest::qWait(Keystroke::kRestoreDelay.count());
    QCOMPARE(m_desktop.clipboard->text(),
             std::optional<QString>(QStringLiteral("answer over a frozen clipboard")));
}

QTEST_MAIN(TestX11Desktop)
#include "test_x11_desktop.moc"
