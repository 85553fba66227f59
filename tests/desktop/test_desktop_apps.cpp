// SPDX-License-Identifier: MIT
// Capture and insertion against the real applications people use, each started once on a
// private X server: Firefox and Chromium (a rich editor of paragraphs), LibreOffice Writer
// (a selection across a paragraph break), Calc (a sheet that must stay idle), Impress (a
// text box after the panel closed), Emacs (no Ctrl+C or Ctrl+V), Kate (its first tap),
// Xfce Terminal (a paste it asks about first; nano's screen), XTerm (its primary
// selection), Gnumeric (a paste it asks about), a GTK password entry, and Mousepad for the
// panel's requests (a quick action's number key, Up after Escape, the per-application
// rules). Results are read back through the applications' own accessible text
// (atspi_text.py), files and xclip.
#include "desktop/dictation.h"
#include "desktop/focus_context.h"
#include "desktop/keystroke.h"
#include "desktop/x11/x11_desktop_services.h"
#include "panel/panel_view.h"
#include "session/preferences.h"
#include "session/quick_actions.h"
#include "session/session.h"
#include "tests/desktop/target_editor.h"
#include "tests/support/browser_args.h"
#include "tests/support/fixture_server.h"
#include "tests/support/sse.h"

#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QShortcut>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

#include <memory>

#include <unistd.h>

Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

constexpr int kStartMs = 60000; // a browser or an office suite starting on a loaded machine
constexpr int kWaitMs = 8000;

const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>Compose</title></head>
<body><p>Intro text outside.</p>
<div id="ed" contenteditable="true"><p>First paragraph here.</p><p>Second <b>bold</b> paragraph.</p><p>Third one.</p></div>
<script>
const ed = document.getElementById('ed'); ed.focus();
const r = document.createRange();
r.setStart(ed.children[0].firstChild, 6); r.setEnd(ed.children[1].firstChild, 6);
getSelection().removeAllRanges(); getSelection().addRange(r);
</script></body></html>)";

QString run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    // The event loop keeps turning: the program may be asking us for the clipboard.
    QElapsedTimer clock;
    clock.start();
    while (!p.waitForFinished(10) && clock.elapsed() < kWaitMs)
        QCoreApplication::processEvents();
    return QString::fromUtf8(p.readAllStandardOutput());
}

QString show(const std::optional<QString>& s)
{
    return s ? QLatin1Char('"') + *s + QLatin1Char('"') : QStringLiteral("absent");
}

QString describe(const FocusContext& c)
{
    return QStringLiteral("selection %1, before %2, after %3")
        .arg(show(c.selection), show(c.before), show(c.after));
}

// Compares a capture with what is expected, naming every field when it differs.
#define COMPARE_CONTEXT(context, s, b, a)                                                                    \
    QVERIFY2((context).selection == std::optional<QString>(s) &&                                             \
                 (context).before == std::optional<QString>(b) &&                                            \
                 (context).after == std::optional<QString>(a),                                               \
             qPrintable(describe(context)))

// Makes `text` the user's clipboard and waits until the clipboard has announced the change
// (an announcement arriving after an insertion started would look like a newer copy).
void ownClipboard(const QString& text)
{
    QGuiApplication::clipboard()->setText(text);
    QTRY_COMPARE(QGuiApplication::clipboard()->text(), text);
    QTest::qWait(300);
}

QString fileText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// CPU time (user and system) a process has used, in milliseconds, and its resident memory
// in MB, from /proc.
qint64 cpuMs(qint64 pid)
{
    const QList<QByteArray> fields =
        fileText(QStringLiteral("/proc/%1/stat").arg(pid)).section(QLatin1Char(')'), 1).toLatin1().split(' ');
    // After the command's closing parenthesis: state is field 3, utime 14, stime 15.
    if (fields.size() < 15)
        return -1;
    return (fields.at(12).toLongLong() + fields.at(13).toLongLong()) * 1000 / ::sysconf(_SC_CLK_TCK);
}

qint64 residentMb(qint64 pid)
{
    const QStringList fields = fileText(QStringLiteral("/proc/%1/statm").arg(pid)).split(QLatin1Char(' '));
    return fields.size() > 1 ? fields.at(1).toLongLong() * ::sysconf(_SC_PAGESIZE) / (1024 * 1024) : -1;
}

// A presentation with one text box, as flat XML.
const char* kSlides = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.presentation">
<office:master-styles><style:master-page style:name="Default"/></office:master-styles>
<office:body><office:presentation><draw:page draw:name="page1" draw:master-page-name="Default">
<draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="3cm"><draw:text-box><text:p>Slide title words</text:p></draw:text-box></draw:frame>
</draw:page></office:presentation></office:body></office:document>
)";

} // namespace

class TestDesktopApps : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void browsersReadRichEditors_data();
    void browsersReadRichEditors();
    void writerSelectionAcrossParagraphs();
    void xfceTerminalPasteAfterItsQuestion();
    void xtermGetsItsPrimaryBack();
    void passwordEntryGivesNothing();
    void interpretedProgramIsNamedByItself();
    void accessibilityOffStillCopies();
    void calcStaysResponsive();
    void impressContextAfterThePanelClosed();
    void emacsIsSentNoCommand();
    void kateContextOnTheFirstTap();
    void terminalScreenIsNoContext();
    void gnumericDialogGivesTheClipboardBack();
    void mousepadNumberKeySendsTheQuickAction();
    void mousepadUpRecallsAfterEscape();
    void mousepadOnNoContextAppsSendsTheSelectionOnly();
    void mousepadOnNoCaptureAppsGivesNothing();

private:
    // The panel's part in a tap: it takes the focus and is closed with Escape, and the
    // focus goes back to the application.
    void panelOpensAndCloses(const RunningApplication& app);
    // Waits until the active window is one of the application's with `title` in its name.
    std::optional<RunningApplication> waitWindowNamed(const QString& windowClass, const QString& title);
    // The text of a cell of the active window's table, asked of the table; `ms` how long
    // the application took to answer for the cell.
    QString cellText(qint64 pid, int row, int column, qint64* ms = nullptr);
    // Mousepad with a short letter, its first line selected, in front; started once.
    std::optional<RunningApplication> mousepadInFront();
    // A session on the real desktop with its panel, asking a local server.
    struct Panel {
        FixtureServer server;
        std::unique_ptr<Session> session;
        std::unique_ptr<PanelView> view;
        // Opens the panel over the application in front, as the hot key does.
        void open();
        QJsonObject lastAsk() const;
    };
    std::unique_ptr<Panel> makePanel();

    // Waits until the active window's WM_CLASS instance or class is `windowClass`.
    std::optional<RunningApplication> waitFrontmost(const QString& windowClass, int timeoutMs = kStartMs);
    // Captures until the selection and the text before it read (the application's
    // accessibility starts late).
    FocusContext captureUntilSelected(int timeoutMs = kStartMs);
    QString accessibleText(qint64 pid);
    std::unique_ptr<QProcess> start(const QString& program, const QStringList& args);

    QTemporaryDir m_dir;
    DesktopServices m_desktop;
    std::vector<std::unique_ptr<QProcess>> m_apps;
    QProcess* m_mousepad = nullptr;
};

namespace {
// Real key presses and typing, as a user makes them, into the window that has the focus.
void press(const QStringList& keys)
{
    run(QStandardPaths::findExecutable(QStringLiteral("xdotool")), QStringList{QStringLiteral("key")} + keys);
}
void type(const QString& text)
{
    run(QStandardPaths::findExecutable(QStringLiteral("xdotool")), {QStringLiteral("type"), text});
}
const char* const kLetter = "Dear team,\nthe review moves to Friday.\nRegards\n";
const QString kFirstLine = QStringLiteral("Dear team,");
const QString kAfterFirstLine = QStringLiteral("\nthe review moves to Friday.\nRegards\n");
} // namespace

std::optional<RunningApplication> TestDesktopApps::mousepadInFront()
{
    const QString mousepad = QStandardPaths::findExecutable(QStringLiteral("mousepad"));
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (mousepad.isEmpty() || xdotool.isEmpty())
        return std::nullopt;
    if (!m_mousepad) {
        const QString path = m_dir.filePath(QStringLiteral("letter.txt"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return std::nullopt;
        file.write(kLetter);
        file.close();
        m_apps.push_back(start(mousepad, {path}));
        m_mousepad = m_apps.back().get();
    }
    std::optional<RunningApplication> app = waitFrontmost(QStringLiteral("mousepad"), 500);
    if (!app) {
        run(xdotool,
            {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--pid"),
             QString::number(m_mousepad->processId()), QStringLiteral("windowactivate")});
        app = waitFrontmost(QStringLiteral("mousepad"));
    }
    if (!app)
        return std::nullopt;
    // The first line selected, read back until its accessible text is up.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kStartMs) {
        run(xdotool, {QStringLiteral("key"), QStringLiteral("ctrl+Home"), QStringLiteral("shift+End")});
        const FocusContext context = FocusContext::capture(m_desktop);
        if (context.selection == kFirstLine && context.after == kAfterFirstLine)
            return app;
        QTest::qWait(300);
    }
    return std::nullopt;
}

std::unique_ptr<TestDesktopApps::Panel> TestDesktopApps::makePanel()
{
    auto panel = std::make_unique<Panel>();
    panel->server.setResponse(FixtureServer::Response::eventStream(
        {sse("delta", "{\"t\":\"Done.\"}"), sse("done", "{\"ms\":10,\"route\":\"R\"}")}));
    panel->session = std::make_unique<Session>(m_desktop, std::make_unique<Dictation>(nullptr, nullptr));
    panel->session->setConfig(AgentConfig{panel->server.origin(), QStringLiteral("tok"), std::nullopt});
    panel->view = std::make_unique<PanelView>(panel->session.get());
    panel->view->setWindowFlags(Qt::FramelessWindowHint | Qt::Tool);
    PanelView* view = panel->view.get();
    panel->session->setOnClose([view] { view->hide(); });
    return panel;
}

void TestDesktopApps::Panel::open()
{
    session->begin(false, false);
    view->show();
    view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(view.get()));
    view->focusRequestField();
    // Keys go where the X server sends them: wait until that is the panel, not only until
    // Qt calls it active.
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    QTRY_COMPARE_WITH_TIMEOUT(run(xdotool, {QStringLiteral("getwindowfocus")}).trimmed().toULongLong(),
                              qulonglong(view->winId()), kWaitMs);
}

QJsonObject TestDesktopApps::Panel::lastAsk() const
{
    return server.requests().isEmpty() ? QJsonObject()
                                       : QJsonDocument::fromJson(server.requests().constLast().body).object();
}

std::optional<RunningApplication> TestDesktopApps::waitFrontmost(const QString& windowClass, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        const auto app = m_desktop.workspace->frontmostApplication();
        if (app &&
            (app->windowClass.compare(windowClass, Qt::CaseInsensitive) == 0 ||
             app->windowInstance.compare(windowClass, Qt::CaseInsensitive) == 0))
            return app;
        QTest::qWait(100);
    }
    return std::nullopt;
}

FocusContext TestDesktopApps::captureUntilSelected(int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    FocusContext context;
    while (clock.elapsed() < timeoutMs) {
        context = FocusContext::capture(m_desktop);
        // Until the page's accessible tree is built, the focus is on an empty document.
        if (context.selection && context.before && !context.before->isEmpty())
            return context;
        QTest::qWait(300);
    }
    return context;
}

QString TestDesktopApps::accessibleText(qint64 pid)
{
    const QString out =
        run(QStringLiteral("/usr/bin/python3"),
            {QStringLiteral("-W"), QStringLiteral("ignore"),
             QStringLiteral(TOLVANE_SOURCE_DIR "/tests/desktop/atspi_text.py"), QString::number(pid)});
    // Editors keep a space typed before other text as a no-break space.
    return QJsonDocument::fromJson(out.toUtf8())
        .object()
        .value(QStringLiteral("text"))
        .toString()
        .replace(QChar(0xA0), QLatin1Char(' '));
}

std::unique_ptr<QProcess> TestDesktopApps::start(const QString& program, const QStringList& args)
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), m_dir.path());
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setStandardOutputFile(m_dir.filePath(QFileInfo(program).fileName() + QStringLiteral(".log")));
    process->start(program, args);
    return process;
}

void TestDesktopApps::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("needs an X display (run through desktop-session.sh)");
    QVERIFY(m_dir.isValid());
    m_desktop = createX11DesktopServices();
    QVERIFY(m_desktop.accessibility->requestTrust(true));
    QFile page(m_dir.filePath(QStringLiteral("compose.html")));
    QVERIFY(page.open(QIODevice::WriteOnly));
    page.write(kPage);
}

void TestDesktopApps::cleanupTestCase()
{
    for (auto& app : m_apps) {
        app->terminate();
        if (!app->waitForFinished(3000))
            app->kill();
    }
}

void TestDesktopApps::browsersReadRichEditors_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("windowClass");
    QTest::newRow("Firefox") << QStringLiteral("firefox-esr") << QStringLiteral("firefox-esr");
    QTest::newRow("Chromium") << QStringLiteral("chromium") << QStringLiteral("chromium");
}

void TestDesktopApps::browsersReadRichEditors()
{
    QFETCH(QString, program);
    QFETCH(QString, windowClass);
    const QString path = QStandardPaths::findExecutable(program);
    if (path.isEmpty())
        QSKIP("not installed");
    const QString url = QUrl::fromLocalFile(m_dir.filePath(QStringLiteral("compose.html"))).toString();
    const QString profile = m_dir.filePath(program + QStringLiteral("-profile"));
    QDir().mkpath(profile);
    QStringList args;
    QVERIFY(BrowserArgs::forProfile(program, profile, args));
    args << url;
    m_apps.push_back(start(path, args));
    const std::optional<RunningApplication> app = waitFrontmost(windowClass);
    QVERIFY(app);

    // A selection from the first paragraph into the second (with a bold word after it).
    const FocusContext context = captureUntilSelected();
    COMPARE_CONTEXT(context, QStringLiteral("paragraph here.\nSecond"), QStringLiteral("First "),
                    QStringLiteral(" bold paragraph.\nThird one."));

    // The answer replaces exactly that selection, and the user's clipboard comes back.
    ownClipboard(QStringLiteral("user clip"));
    Keystroke::insert(m_desktop, QStringLiteral("ANSWER"), context.app);
    QTRY_COMPARE_WITH_TIMEOUT(m_desktop.clipboard->text(),
                              std::optional<QString>(QStringLiteral("user clip")), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(accessibleText(app->processId),
                              QStringLiteral("First ANSWER bold paragraph.\nThird one."), kWaitMs);
    // Done with this browser: it would only load the machine for the next applications.
    std::unique_ptr<QProcess>& browser = m_apps.back();
    browser->terminate();
    if (!browser->waitForFinished(5000))
        browser->kill();
}

void TestDesktopApps::writerSelectionAcrossParagraphs()
{
    const QString soffice = QStandardPaths::findExecutable(QStringLiteral("soffice"));
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (soffice.isEmpty() || xdotool.isEmpty())
        QSKIP("needs LibreOffice Writer and xdotool");
    const QString doc = m_dir.filePath(QStringLiteral("letter.txt"));
    QFile file(doc);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("First paragraph of the letter.\nSecond paragraph follows here.\nThird paragraph ends it.\n");
    file.close();
    m_apps.push_back(
        start(soffice,
              {QStringLiteral("--writer"), QStringLiteral("--norestore"), QStringLiteral("--nologo"), doc}));
    std::optional<RunningApplication> app;
    QElapsedTimer clock;
    clock.start();
    // The start centre or a splash may come first: wait for the document's window.
    while (clock.elapsed() < kStartMs) {
        app = m_desktop.workspace->frontmostApplication();
        if (app && app->windowClass.contains(QLatin1String("libreoffice"), Qt::CaseInsensitive) &&
            run(xdotool, {QStringLiteral("getactivewindow"), QStringLiteral("getwindowname")})
                .contains(QLatin1String("letter")))
            break;
        app.reset();
        QTest::qWait(200);
    }
    QVERIFY(app);
    QTest::qWait(1000);
    // From the middle of the first paragraph to the middle of the second.
    run(xdotool, {QStringLiteral("key"), QStringLiteral("ctrl+Home")});
    run(xdotool, {QStringLiteral("key"), QStringLiteral("ctrl+Right"), QStringLiteral("ctrl+Right")});
    run(xdotool, {QStringLiteral("key"), QStringLiteral("shift+Down")});

    // Writer builds its accessible document late on a loaded machine.
    const FocusContext first = captureUntilSelected(kStartMs);
    COMPARE_CONTEXT(first, QStringLiteral("of the letter.\nSecond paragraph"),
                    QStringLiteral("First paragraph "),
                    QStringLiteral(" follows here.\nThird paragraph ends it."));
    // The text around the selection holds capture after capture. A capture in which one
    // call outlasted the call limit (Writer pauses now and then on a loaded machine: seen
    // at 68 ms in a ctest run) reads nothing and copies instead; such a capture is taken
    // again, at most twice. A capture that misses the text every time still fails.
    for (int i = 0; i < 5; ++i) {
        FocusContext again;
        for (int attempt = 0; attempt < 3; ++attempt) {
            again = FocusContext::capture(m_desktop);
            if (again.before)
                break;
            QTest::qWait(100);
        }
        QVERIFY2(again == first,
                 qPrintable(QStringLiteral("capture %1 of 5: %2").arg(i + 1).arg(describe(again))));
    }

    // Writer owns the clipboard through a connection of its own: a copy of its own still
    // counts as Writer's (a late copy is taken back over by the user's clipboard).
    ownClipboard(QStringLiteral("user clip"));
    QCOMPARE(m_desktop.clipboard->ownedByApplicationOf(app->windowId), std::optional<bool>(false));
    const qint64 count = m_desktop.clipboard->changeCount();
    run(xdotool, {QStringLiteral("key"), QStringLiteral("ctrl+c")});
    QTRY_VERIFY_WITH_TIMEOUT(m_desktop.clipboard->changeCount() != count, kWaitMs);
    QCOMPARE(m_desktop.clipboard->ownedByApplicationOf(app->windowId), std::optional<bool>(true));
}

void TestDesktopApps::xfceTerminalPasteAfterItsQuestion()
{
    const QString terminal = QStandardPaths::findExecutable(QStringLiteral("xfce4-terminal"));
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (terminal.isEmpty() || xdotool.isEmpty())
        QSKIP("needs Xfce Terminal and xdotool");
    const QString out = m_dir.filePath(QStringLiteral("pasted"));
    m_apps.push_back(start(terminal,
                           {QStringLiteral("--disable-server"), QStringLiteral("-x"), QStringLiteral("sh"),
                            QStringLiteral("-c"), QStringLiteral("stty -echo; cat > \"$0\""), out}));
    const std::optional<RunningApplication> app = waitFrontmost(QStringLiteral("xfce4-terminal"));
    QVERIFY(app);
    QTest::qWait(500);
    ownClipboard(QStringLiteral("kept"));

    // A multi-line paste: the terminal asks first, and reads the clipboard only when the
    // user confirms, well after the usual restore time.
    Keystroke::insert(m_desktop, QStringLiteral("line one\nline two\n"), app);
    QTest::qWait(2000);
    QCOMPARE(m_desktop.clipboard->text(), std::optional<QString>(QStringLiteral("line one\nline two\n")));
    // The question's "_Paste" button, by its mnemonic: Return would take the default
    // button, which is Cancel in Xfce Terminal 1.1.
    run(xdotool, {QStringLiteral("key"), QStringLiteral("alt+p")});
    QTRY_COMPARE_WITH_TIMEOUT(fileText(out), QStringLiteral("line one\nline two\n"), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_desktop.clipboard->text(), std::optional<QString>(QStringLiteral("kept")),
                              kWaitMs);
}

void TestDesktopApps::xtermGetsItsPrimaryBack()
{
    const QString xterm = QStandardPaths::findExecutable(QStringLiteral("xterm"));
    const QString xclip = QStandardPaths::findExecutable(QStringLiteral("xclip"));
    if (xterm.isEmpty() || xclip.isEmpty())
        QSKIP("needs xterm and xclip");
    const QString out = m_dir.filePath(QStringLiteral("xterm-typed"));
    m_apps.push_back(start(xterm,
                           {QStringLiteral("-e"), QStringLiteral("sh"), QStringLiteral("-c"),
                            QStringLiteral("stty -echo; cat > \"$0\""), out}));
    const std::optional<RunningApplication> app = waitFrontmost(QStringLiteral("xterm"));
    QVERIFY(app);
    QTest::qWait(300);
    // What the user last selected somewhere (the middle-click text).
    QGuiApplication::clipboard()->setText(QStringLiteral("user's selection"), QClipboard::Selection);
    ownClipboard(QStringLiteral("kept"));

    Keystroke::insert(m_desktop, QStringLiteral("pasted into xterm\n"), app);
    QTRY_COMPARE_WITH_TIMEOUT(fileText(out), QStringLiteral("pasted into xterm\n"), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_desktop.clipboard->text(), std::optional<QString>(QStringLiteral("kept")),
                              kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(
        run(xclip, {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("primary")}),
        QStringLiteral("user's selection"), kWaitMs);
}

void TestDesktopApps::passwordEntryGivesNothing()
{
    TargetEditor editor(QStringLiteral(TOLVANE_SOURCE_DIR "/tests/desktop/target_editor.py"));
    QVERIFY(editor.waitReady());
    editor.command({{"cmd", "password"}, {"text", "hunter2 secret"}});
    editor.present();
    QVERIFY(waitFrontmost(QStringLiteral("tolvane-target-editor"), kWaitMs));
    QTest::qWait(300);
    ownClipboard(QStringLiteral("mine"));
    const qint64 count = m_desktop.clipboard->changeCount();

    const FocusContext context = FocusContext::capture(m_desktop);
    QVERIFY(context.app);
    QVERIFY(!context.selection);
    QVERIFY(!context.before);
    QVERIFY(!context.after);
    // Not even copied: the clipboard never held the password.
    QTest::qWait(500);
    QCOMPARE(m_desktop.clipboard->changeCount(), count);
    QCOMPARE(m_desktop.clipboard->text(), std::optional<QString>(QStringLiteral("mine")));
}

void TestDesktopApps::interpretedProgramIsNamedByItself()
{
    // A Python GTK program with no desktop entry of its own: the interpreter's entry
    // ("Python (v3.11)" on Debian 12) must not name it; the name it gives itself on the
    // accessibility bus (GTK's program name, in lower case unlike its window class) does.
    TargetEditor editor(QStringLiteral(TOLVANE_SOURCE_DIR "/tests/desktop/target_editor.py"));
    QVERIFY(editor.waitReady());
    editor.present();
    const std::optional<RunningApplication> app =
        waitFrontmost(QStringLiteral("tolvane-target-editor"), kWaitMs);
    QVERIFY(app);
    QCOMPARE(app->localizedName.value_or(QStringLiteral("absent")), QStringLiteral("tolvane-target-editor"));
}

void TestDesktopApps::accessibilityOffStillCopies()
{
    TargetEditor editor(QStringLiteral(TOLVANE_SOURCE_DIR "/tests/desktop/target_editor.py"));
    QVERIFY(editor.waitReady());
    editor.present();
    QVERIFY(waitFrontmost(QStringLiteral("tolvane-target-editor"), kWaitMs));
    editor.set(QStringLiteral("copy these words please"));
    editor.select(5, 16);
    ownClipboard(QStringLiteral("mine"));

    // The user turns accessibility off while we run.
    const auto setEnabled = [](bool on) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"));
        call << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled")
             << QVariant::fromValue(QDBusVariant(on));
        return QDBusConnection::sessionBus().call(call).type() == QDBusMessage::ReplyMessage;
    };
    QVERIFY(setEnabled(false));
    QTRY_VERIFY(!m_desktop.accessibility->isTrusted());
    const FocusContext context = FocusContext::capture(m_desktop);
    QVERIFY(setEnabled(true));

    // The selection is copied, without the text around it, and the clipboard comes back.
    COMPARE_CONTEXT(context, QStringLiteral("these words"), std::nullopt, std::nullopt);
    QCOMPARE(m_desktop.clipboard->text(), std::optional<QString>(QStringLiteral("mine")));
}

void TestDesktopApps::panelOpensAndCloses(const RunningApplication& app)
{
    QWidget panel;
    panel.setWindowTitle(QStringLiteral("panel"));
    panel.resize(300, 80);
    QShortcut close(QKeySequence(Qt::Key_Escape), &panel);
    QObject::connect(&close, &QShortcut::activated, &panel, &QWidget::hide);
    panel.show();
    panel.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&panel, kWaitMs));
    run(QStandardPaths::findExecutable(QStringLiteral("xdotool")),
        {QStringLiteral("key"), QStringLiteral("Escape")});
    QTRY_VERIFY_WITH_TIMEOUT(!panel.isVisible(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_desktop.workspace->activeWindowId(), app.windowId, kWaitMs);
    QTest::qWait(200);
}

std::optional<RunningApplication> TestDesktopApps::waitWindowNamed(const QString& windowClass,
                                                                   const QString& title)
{
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kStartMs) {
        const std::optional<RunningApplication> app = m_desktop.workspace->frontmostApplication();
        if (app && app->windowClass.contains(windowClass, Qt::CaseInsensitive) &&
            run(xdotool, {QStringLiteral("getactivewindow"), QStringLiteral("getwindowname")})
                .contains(title))
            return app;
        QTest::qWait(200);
    }
    return std::nullopt;
}

QString TestDesktopApps::cellText(qint64 pid, int row, int column, qint64* ms)
{
    const QString out =
        run(QStringLiteral("/usr/bin/python3"),
            {QStringLiteral("-W"), QStringLiteral("ignore"),
             QStringLiteral(TOLVANE_SOURCE_DIR "/tests/desktop/atspi_text.py"), QString::number(pid),
             QStringLiteral("--cell"), QString::number(row), QString::number(column)});
    const QJsonObject answer = QJsonDocument::fromJson(out.toUtf8()).object();
    if (ms)
        *ms = answer.value(QStringLiteral("ms")).toInteger(-1);
    return answer.value(QStringLiteral("text")).toString();
}

void TestDesktopApps::calcStaysResponsive()
{
    const QString soffice = QStandardPaths::findExecutable(QStringLiteral("soffice"));
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (soffice.isEmpty() || xdotool.isEmpty() ||
        !QFileInfo::exists(QStringLiteral("/usr/lib/libreoffice/program/libsclo.so")))
        QSKIP("needs LibreOffice Calc and xdotool");
    const QString sheet = m_dir.filePath(QStringLiteral("sheet.csv"));
    writeFile(sheet, "alpha,beta\nhello world,gamma\n");
    // Comma-separated, UTF-8, without the import dialog.
    m_apps.push_back(
        start(soffice,
              {QStringLiteral("--calc"), QStringLiteral("--norestore"), QStringLiteral("--nologo"),
               QStringLiteral("--infilter=Text - txt - csv (StarCalc):44,34,76,1"), sheet}));
    const std::optional<RunningApplication> app =
        waitWindowNamed(QStringLiteral("libreoffice"), QStringLiteral("sheet"));
    QVERIFY(app);
    QTest::qWait(1000);
    run(xdotool, {QStringLiteral("key"), QStringLiteral("ctrl+Home"), QStringLiteral("Down")});
    QTRY_COMPARE_WITH_TIMEOUT(cellText(app->processId, 1, 0), QStringLiteral("hello world"), kWaitMs);
    const qint64 memoryBefore = residentMb(app->processId);

    // Five taps on a cell, then five in a cell being edited (the second one froze Calc
    // when the focused object was searched for through the sheet's cells). After each, a
    // cell still reads at once.
    qint64 slowestRead = 0;
    // A frozen Calc never answers again; a responsive one answers in milliseconds (the
    // slowest read is printed below). The bound leaves room for a loaded test machine.
    constexpr qint64 kCellReadLimitMs = 5000;
    // A tap: the capture, the panel opening and closing, and a cell read afterwards.
    const auto tap = [&](FocusContext* context) {
        *context = FocusContext::capture(m_desktop);
        panelOpensAndCloses(*app);
        qint64 ms = 0;
        const QString cell = cellText(app->processId, 0, 1, &ms);
        slowestRead = std::max(slowestRead, ms);
        return cell == QLatin1String("beta") && ms >= 0 && ms < kCellReadLimitMs
            ? QString()
            : QStringLiteral("a cell read as \"%1\" in %2 ms").arg(cell).arg(ms);
    };
    for (int i = 1; i <= 5; ++i) {
        FocusContext context;
        const QString slow = tap(&context);
        QVERIFY2(slow.isEmpty(), qPrintable(QStringLiteral("cell, tap %1: %2").arg(i).arg(slow)));
        // The cell is copied: Calc 7.4's copy ends with a line break and goes alone; Calc 25
        // shows the cell's text around it, which is empty on both sides.
        QVERIFY2(context.selection && context.selection->trimmed() == QLatin1String("hello world") &&
                     context.before.value_or(QString()).isEmpty() &&
                     context.after.value_or(QString()).isEmpty(),
                 qPrintable(describe(context)));
    }
    run(xdotool, {QStringLiteral("key"), QStringLiteral("F2")});
    QTest::qWait(500);
    run(xdotool, {QStringLiteral("key"), QStringLiteral("ctrl+shift+Left")});
    QTest::qWait(300);
    for (int i = 1; i <= 5; ++i) {
        FocusContext context;
        const QString slow = tap(&context);
        QVERIFY2(slow.isEmpty(),
                 qPrintable(QStringLiteral("cell in edit mode, tap %1: %2").arg(i).arg(slow)));
        COMPARE_CONTEXT(context, QStringLiteral("world"), QStringLiteral("hello "), QString());
    }

    // The edited cell's selection is replaced by the answer.
    ownClipboard(QStringLiteral("user clip"));
    Keystroke::insert(m_desktop, QStringLiteral("ANSWER"), app);
    QTRY_COMPARE_WITH_TIMEOUT(m_desktop.clipboard->text(),
                              std::optional<QString>(QStringLiteral("user clip")), kWaitMs);
    run(xdotool, {QStringLiteral("key"), QStringLiteral("Return")});
    QTRY_COMPARE_WITH_TIMEOUT(cellText(app->processId, 1, 0), QStringLiteral("hello ANSWER"), kWaitMs);

    // Calc is idle again: it neither spins nor grew (a frozen Calc used a whole core and
    // grew by hundreds of MB in seconds).
    const qint64 cpuBefore = cpuMs(app->processId);
    QTest::qWait(1500);
    const qint64 idleCpu = cpuMs(app->processId) - cpuBefore;
    QVERIFY2(idleCpu < 600, qPrintable(QStringLiteral("Calc used %1 ms of CPU in 1.5 s idle").arg(idleCpu)));
    const qint64 grown = residentMb(app->processId) - memoryBefore;
    qInfo("Calc after ten taps: slowest cell read %lld ms, %lld ms of CPU in 1.5 s idle, %lld MB grown",
          slowestRead, idleCpu, grown);
    QVERIFY2(grown < 150, qPrintable(QStringLiteral("Calc grew by %1 MB").arg(grown)));
}

void TestDesktopApps::impressContextAfterThePanelClosed()
{
    const QString soffice = QStandardPaths::findExecutable(QStringLiteral("soffice"));
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (soffice.isEmpty() || xdotool.isEmpty() ||
        !QFileInfo::exists(QStringLiteral("/usr/lib/libreoffice/program/libsdlo.so")))
        QSKIP("needs LibreOffice Impress and xdotool");
    const QString slides = m_dir.filePath(QStringLiteral("slides.fodp"));
    writeFile(slides, kSlides);
    m_apps.push_back(start(
        soffice,
        {QStringLiteral("--impress"), QStringLiteral("--norestore"), QStringLiteral("--nologo"), slides}));
    const std::optional<RunningApplication> app =
        waitWindowNamed(QStringLiteral("libreoffice"), QStringLiteral("slides"));
    QVERIFY(app);
    QTest::qWait(1000);
    // The text box: selected with Tab, edited with F2; the last word selected.
    run(xdotool, {QStringLiteral("key"), QStringLiteral("Tab")});
    QTest::qWait(300);
    run(xdotool, {QStringLiteral("key"), QStringLiteral("F2")});
    QTest::qWait(500);
    run(xdotool, {QStringLiteral("key"), QStringLiteral("ctrl+End"), QStringLiteral("ctrl+shift+Left")});
    QTest::qWait(300);
    const FocusContext first = captureUntilSelected(kWaitMs);
    COMPARE_CONTEXT(first, QStringLiteral("words"), QStringLiteral("Slide title "), QString());
    for (int i = 0; i < 2; ++i) {
        panelOpensAndCloses(*app);
        const FocusContext again = FocusContext::capture(m_desktop);
        QVERIFY2(
            again == first,
            qPrintable(QStringLiteral("after the panel closed (%1): %2").arg(i + 1).arg(describe(again))));
    }
}

void TestDesktopApps::emacsIsSentNoCommand()
{
    const QString emacs = QStandardPaths::findExecutable(QStringLiteral("emacs"));
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (emacs.isEmpty() || xdotool.isEmpty())
        QSKIP("needs Emacs and xdotool");
    // A mail being written: in message-mode C-c C-v deletes the text after the point.
    const QString mail = m_dir.filePath(QStringLiteral("mail.txt"));
    writeFile(mail, "alpha beta gamma delta\n");
    m_apps.push_back(start(
        emacs,
        {QStringLiteral("-Q"), QStringLiteral("--eval"),
         QStringLiteral("(progn (find-file \"%1\") (message-mode) (goto-char (point-min)))").arg(mail)}));
    const std::optional<RunningApplication> app = waitFrontmost(QStringLiteral("emacs"));
    QVERIFY(app);
    // Two of Emacs's desktop entries claim its window class; the one that runs it names it.
    QCOMPARE(app->localizedName.value_or(QString()), QStringLiteral("Emacs"));
    QTest::qWait(1000);
    // The region "alpha beta", made as a user makes it: it becomes the primary selection.
    run(xdotool,
        {QStringLiteral("key"), QStringLiteral("ctrl+space"), QStringLiteral("alt+f"),
         QStringLiteral("alt+f")});
    ownClipboard(QStringLiteral("user clip"));
    QTRY_COMPARE_WITH_TIMEOUT(
        run(QStandardPaths::findExecutable(QStringLiteral("xclip")),
            {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("primary")}),
        QStringLiteral("alpha beta"), kWaitMs);

    const FocusContext context = FocusContext::capture(m_desktop);
    COMPARE_CONTEXT(context, QStringLiteral("alpha beta"), std::nullopt, std::nullopt);
    Keystroke::insert(m_desktop, QStringLiteral("ANSWER"), app);
    QTRY_COMPARE_WITH_TIMEOUT(m_desktop.clipboard->text(),
                              std::optional<QString>(QStringLiteral("user clip")), kWaitMs);
    // Saved, the mail has lost nothing: the answer is yanked at the point.
    run(xdotool, {QStringLiteral("key"), QStringLiteral("ctrl+x"), QStringLiteral("ctrl+s")});
    QTRY_COMPARE_WITH_TIMEOUT(fileText(mail), QStringLiteral("alpha betaANSWER gamma delta\n"), kWaitMs);
}

void TestDesktopApps::kateContextOnTheFirstTap()
{
    const QString kate = QStandardPaths::findExecutable(QStringLiteral("kate"));
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (kate.isEmpty() || xdotool.isEmpty())
        QSKIP("needs Kate and xdotool");
    const QString notes = m_dir.filePath(QStringLiteral("notes.txt"));
    writeFile(notes, "first line of notes\nsecond line here\n");
    m_apps.push_back(start(kate, {QStringLiteral("-n"), notes}));
    const std::optional<RunningApplication> app =
        waitWindowNamed(QStringLiteral("kate"), QStringLiteral("notes"));
    QVERIFY(app);
    QTest::qWait(1500);
    run(xdotool,
        {QStringLiteral("key"), QStringLiteral("ctrl+Home"), QStringLiteral("Down"),
         QStringLiteral("shift+End")});
    QTest::qWait(300);
    // The first tap after the start: Kate has marked a tab focused besides its text view.
    const FocusContext context = FocusContext::capture(m_desktop);
    COMPARE_CONTEXT(context, QStringLiteral("second line here"), QStringLiteral("first line of notes\n"),
                    QStringLiteral("\n"));
}

void TestDesktopApps::terminalScreenIsNoContext()
{
    const QString terminal = QStandardPaths::findExecutable(QStringLiteral("xfce4-terminal"));
    const QString nano = QStandardPaths::findExecutable(QStringLiteral("nano"));
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (terminal.isEmpty() || nano.isEmpty() || xdotool.isEmpty())
        QSKIP("needs Xfce Terminal, nano and xdotool");
    // Every line the same, so that a line picked anywhere on the screen is known.
    const QString file = m_dir.filePath(QStringLiteral("lines.txt"));
    QByteArray lines;
    for (int i = 0; i < 60; ++i)
        lines += "the same words\n";
    writeFile(file, lines);
    m_apps.push_back(start(terminal,
                           {QStringLiteral("--disable-server"), QStringLiteral("--hide-menubar"),
                            QStringLiteral("--hide-toolbar"), QStringLiteral("--geometry=80x24"),
                            QStringLiteral("--title=nano-lines"), QStringLiteral("-x"), nano, file}));
    const std::optional<RunningApplication> app =
        waitWindowNamed(QStringLiteral("xfce4-terminal"), QStringLiteral("lines"));
    QVERIFY(app);
    QTest::qWait(1000);
    // A line selected with the mouse (three clicks) in the middle of the window.
    const QString geometry =
        run(xdotool, {QStringLiteral("getactivewindow"), QStringLiteral("getwindowgeometry")});
    const QRegularExpressionMatch size =
        QRegularExpression(QStringLiteral("Geometry: (\\d+)x(\\d+)")).match(geometry);
    QVERIFY2(size.hasMatch(), qPrintable(geometry));
    run(xdotool,
        {QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(app->windowId),
         QString::number(size.captured(1).toInt() / 3), QString::number(size.captured(2).toInt() / 2),
         QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("3"), QStringLiteral("--delay"),
         QStringLiteral("80"), QStringLiteral("1")});
    QTest::qWait(300);
    ownClipboard(QStringLiteral("user clip"));

    const FocusContext context = FocusContext::capture(m_desktop);
    // The screen and its cursor are not where the selection is: the selection goes alone.
    QVERIFY2(context.selection && context.selection->trimmed() == QLatin1String("the same words") &&
                 !context.before && !context.after,
             qPrintable(describe(context)));
    QCOMPARE(m_desktop.clipboard->text(), std::optional<QString>(QStringLiteral("user clip")));
}

void TestDesktopApps::gnumericDialogGivesTheClipboardBack()
{
    const QString gnumeric = QStandardPaths::findExecutable(QStringLiteral("gnumeric"));
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (gnumeric.isEmpty() || xdotool.isEmpty())
        QSKIP("needs Gnumeric and xdotool");
    m_apps.push_back(start(gnumeric, {QStringLiteral("--no-splash")}));
    const std::optional<RunningApplication> app = waitFrontmost(QStringLiteral("gnumeric"));
    QVERIFY(app);
    QTest::qWait(1000);
    ownClipboard(QStringLiteral("user clip"));

    // Several lines into a cell not being edited: Gnumeric asks how to import them.
    std::optional<RunningApplication> dialog;
    QElapsedTimer clock;
    clock.start();
    Keystroke::insert(m_desktop, QStringLiteral("line one\nline two\nline three"), app,
                      [&dialog](const RunningApplication& window) { dialog = window; });
    QTRY_VERIFY_WITH_TIMEOUT(dialog, kWaitMs);
    QCOMPARE(dialog->processId, app->processId);
    // The user's clipboard comes back while the question is still open, within the bound.
    QTRY_COMPARE_WITH_TIMEOUT(m_desktop.clipboard->text(),
                              std::optional<QString>(QStringLiteral("user clip")),
                              int(Keystroke::kRestoreLimit.count()) + 1000);
    QVERIFY(clock.elapsed() <= Keystroke::kRestoreLimit.count() + 1000);
    QCOMPARE(m_desktop.workspace->activeWindowId(), dialog->windowId);
    run(xdotool, {QStringLiteral("key"), QStringLiteral("Escape")});
}

void TestDesktopApps::mousepadNumberKeySendsTheQuickAction()
{
    if (QStandardPaths::findExecutable(QStringLiteral("mousepad")).isEmpty())
        QSKIP("needs Mousepad");
    QVERIFY(mousepadInFront());
    const auto panel = makePanel();
    panel->open();
    QVERIFY(panel->view->presentation().quickActions.size() >= 2);
    // The second action's number: sent at once, an ordinary ask with what was read.
    press({QStringLiteral("2")});
    QTRY_VERIFY_WITH_TIMEOUT(!panel->server.requests().isEmpty(), kWaitMs);
    const QJsonObject ask = panel->lastAsk();
    QCOMPARE(ask.value("text").toString(), QuickActions::defaults().at(1).request);
    QCOMPARE(ask.value("selection").toString(), kFirstLine);
    QCOMPARE(ask.value("before").toString(), QString());
    QCOMPARE(ask.value("after").toString(), kAfterFirstLine);
    QCOMPARE(ask.value("app").toString(), QStringLiteral("Mousepad"));
    press({QStringLiteral("Escape")});
    QTRY_VERIFY_WITH_TIMEOUT(!panel->view->isVisible(), kWaitMs);
}

void TestDesktopApps::mousepadUpRecallsAfterEscape()
{
    if (QStandardPaths::findExecutable(QStringLiteral("mousepad")).isEmpty())
        QSKIP("needs Mousepad");
    QVERIFY(mousepadInFront());
    const auto panel = makePanel();
    panel->open();
    type(QStringLiteral("make it formal"));
    press({QStringLiteral("Return")});
    QTRY_VERIFY_WITH_TIMEOUT(!panel->server.requests().isEmpty(), kWaitMs);
    QTRY_COMPARE(panel->session->answer(), QStringLiteral("Done."));
    press({QStringLiteral("Escape")});
    QTRY_VERIFY_WITH_TIMEOUT(!panel->view->isVisible(), kWaitMs);

    // The hot key again over Mousepad: Up brings the request back, Down the empty draft.
    QVERIFY(mousepadInFront());
    panel->open();
    press({QStringLiteral("Up")});
    QTRY_COMPARE_WITH_TIMEOUT(panel->view->requestField()->toPlainText(), QStringLiteral("make it formal"),
                              kWaitMs);
    press({QStringLiteral("Down")});
    QTRY_COMPARE_WITH_TIMEOUT(panel->view->requestField()->toPlainText(), QString(), kWaitMs);
    press({QStringLiteral("Escape")});
}

void TestDesktopApps::mousepadOnNoContextAppsSendsTheSelectionOnly()
{
    if (QStandardPaths::findExecutable(QStringLiteral("mousepad")).isEmpty())
        QSKIP("needs Mousepad");
    QVERIFY(mousepadInFront());
    Preferences::setCaptureRules({{QStringLiteral("Mousepad")}, {}});
    const auto clear = qScopeGuard([] { Preferences::setCaptureRules({}); });
    const auto panel = makePanel();
    panel->open();
    QVERIFY2(panel->view->contextLine()->text().contains(QStringLiteral("from Mousepad")),
             qPrintable(panel->view->contextLine()->text()));
    type(QStringLiteral("fix"));
    press({QStringLiteral("Return")});
    QTRY_VERIFY_WITH_TIMEOUT(!panel->server.requests().isEmpty(), kWaitMs);
    const QJsonObject ask = panel->lastAsk();
    QCOMPARE(ask.value("selection").toString(), kFirstLine);
    QVERIFY2(!ask.contains("before") && !ask.contains("after"), QJsonDocument(ask).toJson().constData());
    press({QStringLiteral("Escape")});
}

void TestDesktopApps::mousepadOnNoCaptureAppsGivesNothing()
{
    if (QStandardPaths::findExecutable(QStringLiteral("mousepad")).isEmpty())
        QSKIP("needs Mousepad");
    QVERIFY(mousepadInFront());
    Preferences::setCaptureRules({{}, {QStringLiteral("Mousepad")}});
    const auto clear = qScopeGuard([] { Preferences::setCaptureRules({}); });
    ownClipboard(QStringLiteral("mine"));
    const qint64 count = m_desktop.clipboard->changeCount();
    const auto panel = makePanel();
    panel->open();
    type(QStringLiteral("hello"));
    press({QStringLiteral("Return")});
    QTRY_VERIFY_WITH_TIMEOUT(!panel->server.requests().isEmpty(), kWaitMs);
    const QJsonObject ask = panel->lastAsk();
    QCOMPARE(ask.value("text").toString(), QStringLiteral("hello"));
    for (const char* key : {"selection", "before", "after"})
        QVERIFY2(!ask.contains(key), QJsonDocument(ask).toJson().constData());
    // Not even copied: the clipboard never changed.
    QTest::qWait(500);
    QCOMPARE(m_desktop.clipboard->changeCount(), count);
    QCOMPARE(m_desktop.clipboard->text(), std::optional<QString>(QStringLiteral("mine")));
    press({QStringLiteral("Escape")});
}

QTEST_MAIN(TestDesktopApps)
#include "test_desktop_apps.moc"
