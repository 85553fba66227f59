// SPDX-License-Identifier: MIT
// Display names from desktop entries, and which windows count as terminals for the
// copy and paste strokes.
#include "desktop/key_sender.h"
#include "desktop/x11/desktop_entry_index.h"
#include "desktop/x11/xtest_key_sender.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(XTestKeySender::Terminal)

namespace {

void writeEntry(const QString& folder, const QString& name, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(folder + u'/' + name).absolutePath());
    QFile file(folder + u'/' + name);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

} // namespace

class TestDesktopEntryIndex : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void names_data();
    void names();
    void earlierFolderWins();
    void picksUpNewEntries();
    void interpreterEntryOnlyByExecutable();
    void sharedWindowClassNamedByTheRunningProgram();
    void terminals_data();
    void terminals();
    void keysyms();

private:
    QTemporaryDir m_dir;
    QString m_user, m_system;
};

void TestDesktopEntryIndex::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_user = m_dir.filePath(QStringLiteral("user/applications"));
    m_system = m_dir.filePath(QStringLiteral("system/applications"));
    QDir().mkpath(m_user);
    writeEntry(m_system, QStringLiteral("org.gnome.TextEditor.desktop"),
               "[Desktop Entry]\nType=Application\nName=Text Editor\nName[de]=Texteditor\n"
               "Name[pt_BR]=Editor de Texto\nName[sr@latin]=Uredjivac\nExec=gnome-text-editor %U\n");
    writeEntry(m_system, QStringLiteral("debian-xterm.desktop"),
               "# comment\n[Desktop Entry]\nName=XTerm\nExec=xterm\nType=Application\n"
               "StartupWMClass=XTerm\n\n[Desktop Action new]\nName=Not this one\n");
    writeEntry(m_system, QStringLiteral("firefox-esr.desktop"),
               "[Desktop Entry]\nType=Application\nName=Firefox ESR\n"
               "Exec=env MOZ_X=1 \"/usr/lib/firefox-esr/firefox-esr\" %u\n");
    writeEntry(m_system, QStringLiteral("hidden.desktop"),
               "[Desktop Entry]\nType=Application\nName=Hidden App\nHidden=true\n"
               "StartupWMClass=hiddenapp\n");
    writeEntry(m_system, QStringLiteral("link.desktop"),
               "[Desktop Entry]\nType=Link\nName=A Link\nStartupWMClass=linkapp\n");
    writeEntry(m_system, QStringLiteral("escaped.desktop"),
               "[Desktop Entry]\nType=Application\nName=Tab\\sand\\\\slash\nExec=escaped\n");
    writeEntry(m_system, QStringLiteral("python3.11.desktop"),
               "[Desktop Entry]\nType=Application\nName=Python (v3.11)\nExec=/usr/bin/python3.11\n");
    writeEntry(m_system, QStringLiteral("kde/org.kde.konsole.desktop"),
               "[Desktop Entry]\nType=Application\nName=Konsole\nExec=konsole\n");
}

void TestDesktopEntryIndex::names_data()
{
    QTest::addColumn<QString>("windowClass");
    QTest::addColumn<QString>("windowInstance");
    QTest::addColumn<QString>("executable");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<std::optional<QString>>("name");

    const auto name = [](const char* s) { return std::optional<QString>(QString::fromUtf8(s)); };
    QTest::newRow("StartupWMClass") << "XTerm"
                                    << "xterm"
                                    << "xterm"
                                    << "C" << name("XTerm");
    QTest::newRow("StartupWMClass ignores case") << "xterm"
                                                 << ""
                                                 << ""
                                                 << "C" << name("XTerm");
    QTest::newRow("reverse-DNS id by its last part") << "Gnome-text-editor"
                                                     << "texteditor"
                                                     << ""
                                                     << "C" << name("Text Editor");
    QTest::newRow("localized by language") << ""
                                           << "TextEditor"
                                           << ""
                                           << "de_DE" << name("Texteditor");
    QTest::newRow("localized by language and country") << ""
                                                       << "TextEditor"
                                                       << ""
                                                       << "pt_BR" << name("Editor de Texto");
    QTest::newRow("localized with modifier") << ""
                                             << "TextEditor"
                                             << ""
                                             << "sr_RS@latin" << name("Uredjivac");
    QTest::newRow("unknown locale falls back to Name") << ""
                                                       << "TextEditor"
                                                       << ""
                                                       << "fi_FI" << name("Text Editor");
    QTest::newRow("program in Exec behind env and quotes") << "Navigator"
                                                           << "Navigator"
                                                           << "firefox-esr"
                                                           << "C" << name("Firefox ESR");
    QTest::newRow("program in Exec by instance") << "Foo"
                                                 << "escaped"
                                                 << ""
                                                 << "C" << name("Tab and\\slash");
    QTest::newRow("entry in a subfolder") << "konsole"
                                          << "konsole"
                                          << ""
                                          << "C" << name("Konsole");
    QTest::newRow("hidden entries do not count") << "hiddenapp"
                                                 << "hiddenapp"
                                                 << ""
                                                 << "C" << std::optional<QString>();
    QTest::newRow("links do not count") << "linkapp"
                                        << "linkapp"
                                        << ""
                                        << "C" << std::optional<QString>();
    QTest::newRow("no match") << "Unknown"
                              << "unknown"
                              << "unknown"
                              << "C" << std::optional<QString>();
    QTest::newRow("empty names match nothing") << ""
                                               << ""
                                               << ""
                                               << "C" << std::optional<QString>();
}

void TestDesktopEntryIndex::names()
{
    QFETCH(QString, windowClass);
    QFETCH(QString, windowInstance);
    QFETCH(QString, executable);
    QFETCH(QString, locale);
    QFETCH(std::optional<QString>, name);

    DesktopEntryIndex index({m_user, m_system}, locale);
    QCOMPARE(index.nameFor(windowClass, windowInstance, executable), name);
}

void TestDesktopEntryIndex::earlierFolderWins()
{
    QTemporaryDir dir;
    const QString first = dir.filePath(QStringLiteral("a")), second = dir.filePath(QStringLiteral("b"));
    writeEntry(first, QStringLiteral("tool.desktop"),
               "[Desktop Entry]\nType=Application\nName=Mine\nExec=tool\n");
    writeEntry(second, QStringLiteral("tool.desktop"),
               "[Desktop Entry]\nType=Application\nName=System\nExec=tool\n");
    DesktopEntryIndex index({first, second}, QStringLiteral("C"));
    QCOMPARE(index.nameFor(QStringLiteral("Tool"), QStringLiteral("tool"), {}),
             std::optional<QString>(QStringLiteral("Mine")));
}

void TestDesktopEntryIndex::picksUpNewEntries()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("applications"));
    QDir().mkpath(folder);
    DesktopEntryIndex index({folder}, QStringLiteral("C"));
    QCOMPARE(index.nameFor(QStringLiteral("Late"), QStringLiteral("late"), {}), std::optional<QString>());
    // Folder times have a resolution of a second on some file systems.
    QThread::msleep(1100);
    writeEntry(folder, QStringLiteral("late.desktop"),
               "[Desktop Entry]\nType=Application\nName=Late Arrival\n");
    QCOMPARE(index.nameFor(QStringLiteral("Late"), QStringLiteral("late"), {}),
             std::optional<QString>(QStringLiteral("Late Arrival")));
}

void TestDesktopEntryIndex::terminals_data()
{
    QTest::addColumn<QString>("instance");
    QTest::addColumn<QString>("windowClass");
    QTest::addColumn<XTestKeySender::Terminal>("kind");

    using T = XTestKeySender::Terminal;
    QTest::newRow("xterm") << "xterm"
                           << "XTerm" << T::PrimarySelection;
    QTest::newRow("uxterm") << "uxterm"
                            << "UXTerm" << T::PrimarySelection;
    QTest::newRow("urxvt") << "urxvt"
                           << "URxvt" << T::PrimarySelection;
    QTest::newRow("gnome-terminal") << "gnome-terminal-server"
                                    << "Gnome-terminal" << T::ControlShift;
    QTest::newRow("konsole") << "konsole"
                             << "konsole" << T::ControlShift;
    QTest::newRow("xfce4-terminal") << "xfce4-terminal"
                                    << "Xfce4-terminal" << T::ControlShift;
    QTest::newRow("kitty") << "kitty"
                           << "kitty" << T::ControlShift;
    QTest::newRow("alacritty") << "Alacritty"
                               << "Alacritty" << T::ControlShift;
    QTest::newRow("tilix") << "tilix"
                           << "Tilix" << T::ControlShift;
    QTest::newRow("terminator") << "terminator"
                                << "Terminator" << T::ControlShift;
    QTest::newRow("wezterm") << "org.wezfurlong.wezterm"
                             << "org.wezfurlong.wezterm" << T::ControlShift;
    QTest::newRow("editor") << "gedit"
                            << "Gedit" << T::None;
    QTest::newRow("browser") << "Navigator"
                             << "firefox-esr" << T::None;
    QTest::newRow("nothing") << ""
                             << "" << T::None;
}

void TestDesktopEntryIndex::terminals()
{
    QFETCH(QString, instance);
    QFETCH(QString, windowClass);
    QFETCH(XTestKeySender::Terminal, kind);
    QCOMPARE(XTestKeySender::terminalKind(instance, windowClass), kind);
}

void TestDesktopEntryIndex::keysyms()
{
    QCOMPARE(XTestKeySender::keysymFor(KeyCode::kC), quint32('c'));
    QCOMPARE(XTestKeySender::keysymFor(KeyCode::kV), quint32('v'));
    QCOMPARE(XTestKeySender::keysymFor(KeyCode::kA), quint32('a'));
    QCOMPARE(XTestKeySender::keysymFor(KeyCode::kReturn), quint32(0xff0d));
    QCOMPARE(XTestKeySender::keysymFor(KeyCode::kLeftArrow), quint32(0xff51));
    QCOMPARE(XTestKeySender::keysymFor(200), quint32(0)); // no such key: no stroke
}

void TestDesktopEntryIndex::interpreterEntryOnlyByExecutable()
{
    // A program run by an interpreter: its window names no entry, the interpreter's entry
    // matches only by the executable, which the workspace asks last.
    DesktopEntryIndex index({m_user, m_system}, QStringLiteral("C"));
    QCOMPARE(index.nameForWindow(QStringLiteral("Notes.py"), QStringLiteral("notes.py")),
             std::optional<QString>());
    QCOMPARE(index.nameForExecutable(QStringLiteral("python3.11")),
             std::optional<QString>(QStringLiteral("Python (v3.11)")));
    // The one-call form keeps its order: window first, then the executable.
    QCOMPARE(index.nameFor(QStringLiteral("XTerm"), QStringLiteral("xterm"), QStringLiteral("python3.11")),
             std::optional<QString>(QStringLiteral("XTerm")));
}

void TestDesktopEntryIndex::sharedWindowClassNamedByTheRunningProgram()
{
    // An editor and its client claim the same window class (as Emacs's entries do on
    // Debian 12); the client's entry runs a shell. Real programs stand in: `true` for the
    // editor. The qualifier that tells the entries apart is no part of the program's name.
    QTemporaryDir dir;
    writeEntry(
        dir.path(), QStringLiteral("editor-client.desktop"),
        "[Desktop Entry]\nType=Application\nName=Editor Client (Shell)\nExec=sh -c \"exec true\" sh %F\n"
        "StartupWMClass=Editor\n");
    writeEntry(dir.path(), QStringLiteral("editor.desktop"),
               "[Desktop Entry]\nType=Application\nName=Editor (GUI)\nExec=true %F\nStartupWMClass=Editor\n");
    DesktopEntryIndex index({dir.path()}, QStringLiteral("C"));
    const auto canonical = [](const char* program) {
        return QFileInfo(QStandardPaths::findExecutable(QString::fromLatin1(program))).canonicalFilePath();
    };
    QCOMPARE(index.nameForWindow(QStringLiteral("Editor"), QStringLiteral("editor"), canonical("true")),
             std::optional<QString>(QStringLiteral("Editor")));
    QCOMPARE(index.nameForWindow(QStringLiteral("Editor"), QStringLiteral("editor"), canonical("sh")),
             std::optional<QString>(QStringLiteral("Editor Client")));
    // A program neither entry runs still gets one of their names.
    QVERIFY(
        index.nameForWindow(QStringLiteral("Editor"), QStringLiteral("editor"), QStringLiteral("/nowhere")));
}

QTEST_GUILESS_MAIN(TestDesktopEntryIndex)
#include "test_desktop_entry_index.moc"
