// SPDX-License-Identifier: MIT
// Capture and insertion against the real applications people use, each started once on a
// private X server: Firefox and Chromium (a rich editor of paragraphs), LibreOffice Writer
// (a selection across a paragraph break), Xfce Terminal (a paste it asks about first),
// XTerm (its primary selection) and a GTK password entry. Results are read back through
// the applications' own accessible text (atspi_text.py), files and xclip.
#include "desktop/focus_context.h"
#include "desktop/keystroke.h"
#include "desktop/x11/x11_desktop_services.h"
#include "tests/desktop/target_editor.h"
#include "tests/support/browser_args.h"

#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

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

private:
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
};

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

QTEST_MAIN(TestDesktopApps)
#include "test_desktop_apps.moc"
