// SPDX-License-Identifier: MIT
// The built `tolvane` binary: mode selection, --ask output and exit statuses, against a
// local server.
#include "tests/support/cli_runner.h"
#include "tests/support/fixture_server.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

using namespace std::chrono_literals;
using Response = FixtureServer::Response;

namespace {

QByteArray ev(const QByteArray& name, const QByteArray& json)
{
    return "event: " + name + "\ndata: " + json + "\n\n";
}

QByteArray delta(const QByteArray& text)
{
    return ev("delta", "{\"t\":\"" + text + "\"}");
}

QList<FixtureServer::Request> askRequests(const FixtureServer& server)
{
    QList<FixtureServer::Request> out;
    for (const auto& r : server.requests()) {
        if (r.path.endsWith("/v1/ask")) {
            out.append(r);
        }
    }
    return out;
}

// No display and no platform override: the application mode must not find one.
QProcessEnvironment withoutDisplay(QProcessEnvironment env)
{
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    return env;
}

// Runs `tolvane` with its standard output on a pseudo-terminal in raw mode (no line-end
// translation) and returns what reached the terminal.
RunResult runOnTerminal(const QStringList& arguments, const QProcessEnvironment& environment)
{
    RunResult result;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        result.err = "no pseudo-terminal";
        return result;
    }
    const QString slavePath = QString::fromLocal8Bit(::ptsname(master));
    const int slave = ::open(QFile::encodeName(slavePath).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setStandardOutputFile(slavePath);
    process.start(tolvaneBinary(), arguments);
    if (process.waitForStarted(10000)) {
        process.closeWriteChannel();
        result.timedOut = !process.waitForFinished(30000);
        result.exitCode = process.exitCode();
        result.err = process.readAllStandardError();
    }
    char buffer[4096];
    pollfd ready{master, POLLIN, 0};
    while (::poll(&ready, 1, 200) > 0) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;
        result.out.append(buffer, n);
    }
    ::close(slave);
    ::close(master);
    return result;
}

} // namespace

Q_DECLARE_METATYPE(Response)

class TestAskCommand : public QObject {
    Q_OBJECT
private slots:
    void printsTheStream_data();
    void printsTheStream();
    void sendsTheSelfTestRequest_data();
    void sendsTheSelfTestRequest();
    void missingConfiguration_data();
    void missingConfiguration();
    void applicationModeWithoutDisplay_data();
    void applicationModeWithoutDisplay();
    void accountOptionFirstWinsOverAsk();
    void helpAndVersionNeedNoDisplay_data();
    void helpAndVersionNeedNoDisplay();
    void verboseLogSaysWhyButNoSecret();
    void deltaReachesStdoutBeforeTheStreamEnds();
    void controlCharactersAreShownHarmlesslyOnATerminal_data();
    void controlCharactersAreShownHarmlesslyOnATerminal();
};

void TestAskCommand::printsTheStream_data()
{
    QTest::addColumn<Response>("response");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<int>("status");

    QTest::newRow("route, three deltas, done")
        << Response::eventStream({ev("route", "{\"route\":\"fast\",\"source\":\"local\"}"), delta("Hel"),
                                  delta("lo"), delta(" there"),
                                  ev("done", "{\"ms\":1834,\"route\":\"fast\"}")},
                                 5ms)
        << QByteArray("route: fast (local)\nHello there\ndone: fast in 1834 ms\n") << 0;
    QTest::newRow("only deltas: no final line end")
        << Response::eventStream({delta("a"), delta("b")}) << QByteArray("ab") << 0;
    QTest::newRow("error event in the middle, later deltas still printed")
        << Response::eventStream({delta("a"), ev("error", "{\"message\":\"quota hiccup\"}"), delta("b")})
        << QByteArray("aerror: quota hiccup\nb") << 1;
    QTest::newRow("error event without message")
        << Response::eventStream({ev("error", "{}")}) << QByteArray("error: unknown error\n") << 1;
    QTest::newRow("link") << Response::eventStream(
                                 {ev("link",
                                     "{\"url\":\"https://tolvane.example/t/1\",\"message\":\"Follow it\"}")})
                          << QByteArray("link: https://tolvane.example/t/1\nFollow it\n") << 0;
    QTest::newRow("reset") << Response::eventStream({delta("old"), ev("reset", "{}"), delta("new")})
                           << QByteArray("old\n[reset]\nnew") << 0;
    QTest::newRow("non-ASCII delta") << Response::eventStream({delta("Gr\\u00fc\\u00dfe \xe2\x9c\x93")})
                                     << QByteArray("Gr\xc3\xbc\xc3\x9f"
                                                   "e \xe2\x9c\x93")
                                     << 0;
    QTest::newRow("ignored lines print nothing")
        << Response::eventStream(
               {": comment\n", "data: {\"t\":\"x\"}\n", ev("ping", "{}"), ev("delta", "[1]")})
        << QByteArray() << 0;
    QTest::newRow("401")
        << Response::fixed(401, "{\"error\":\"expired\"}")
        << QByteArray("transport error: This computer is signed out. Open Tolvane and sign in again.\n") << 1;
    QTest::newRow("402") << Response::fixed(402, "{}")
                         << QByteArray(
                                "transport error: You've reached today's limit. It resets at midnight.\n")
                         << 1;
    QTest::newRow("500 with html") << Response::fixed(500, "<html>down</html>", "text/html")
                                   << QByteArray("transport error: Server returned HTTP 500\n") << 1;
    QTest::newRow("404 with error string") << Response::fixed(404, "{\"error\":\"No such route\"}")
                                           << QByteArray("transport error: No such route\n") << 1;
    QTest::newRow("body shorter than its Content-Length")
        << Response::raw("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 200\r\n"
                         "Connection: close\r\n\r\nevent: delta\ndata: {\"t\":\"a\"}\n\nevent: del")
        << QByteArray("atransport error: ") << 1;
}

void TestAskCommand::printsTheStream()
{
    QFETCH(Response, response);
    QFETCH(QByteArray, expected);
    QFETCH(int, status);
    FixtureServer server;
    server.setResponse(response);
    TempHome home;
    QVERIFY(home.writeConfig(server.origin(), QStringLiteral("tok")));
    const RunResult run = runTolvane({QStringLiteral("--ask"), QStringLiteral("hi")}, home.environment());
    QVERIFY2(!run.crashed && !run.timedOut, run.err.constData());
    if (expected.endsWith("transport error: ")) {
        // The platform's description follows; only its presence matters.
        QVERIFY2(run.out.startsWith(expected) && run.out.endsWith('\n') &&
                     run.out.size() > expected.size() + 1,
                 run.out.constData());
    } else {
        QCOMPARE(run.out, expected);
    }
    QCOMPARE(run.exitCode, status);
    QCOMPARE(askRequests(server).size(), 1);
}

void TestAskCommand::sendsTheSelfTestRequest_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("text");
    QTest::newRow("text kept as typed")
        << QStringList{"--ask", "  make it shorter \n"} << "  make it shorter \n";
    QTest::newRow("account option after --ask is the text") << QStringList{"--ask", "--signin"} << "--signin";
    QTest::newRow("--ask later, extra arguments ignored")
        << QStringList{"junk", "--ask", "what", "--whoami", "more"} << "what";
    QTest::newRow("first --ask counts") << QStringList{"--ask", "--ask", "x"} << "--ask";
    QTest::newRow("empty text") << QStringList{"--ask", ""} << "";
}

void TestAskCommand::sendsTheSelfTestRequest()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, text);
    FixtureServer server;
    server.setResponse(Response::eventStream({delta("ok")}));
    TempHome home;
    QVERIFY(home.writeConfig(server.origin() + "/", QStringLiteral("secret-token")));
    const RunResult run = runTolvane(arguments, home.environment());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QByteArray("ok"));
    const auto requests = askRequests(server);
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests[0].path, QByteArray("/v1/ask"));
    QCOMPARE(requests[0].header("Authorization"), QByteArray("Bearer secret-token"));
    QCOMPARE(QJsonDocument::fromJson(requests[0].body).object(),
             QJsonObject({{"text", text}, {"app", "selftest"}, {"device", "mac"}}));
}

void TestAskCommand::missingConfiguration_data()
{
    QTest::addColumn<QString>("configPath");  // empty: default location
    QTest::addColumn<QByteArray>("contents"); // empty: no file
    QTest::newRow("default location, no file") << QString() << QByteArray();
    QTest::newRow("VORNIK_CONFIG_PATH to a missing file")
        << QStringLiteral("elsewhere/none.json") << QByteArray();
    QTest::newRow("file that does not decode") << QString() << QByteArray("{\"serverURL\": \"x\"}");
    QTest::newRow("invalid JSON") << QStringLiteral("c.json") << QByteArray("{");
}

void TestAskCommand::missingConfiguration()
{
    QFETCH(QString, configPath);
    QFETCH(QByteArray, contents);
    TempHome home;
    if (!configPath.isEmpty()) {
        home.setConfigPath(QDir(home.path()).filePath(configPath));
    }
    if (!contents.isEmpty()) {
        QVERIFY(home.writeConfigFile(contents));
    }
    const RunResult run = runTolvane({"--ask", "hi"}, home.environment());
    QCOMPARE(run.out, "no config at " + home.configPath().toUtf8() + "\n");
    QCOMPARE(run.exitCode, 2);
}

void TestAskCommand::applicationModeWithoutDisplay_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("no arguments") << QStringList{};
    QTest::newRow("--ask with nothing after it") << QStringList{"--ask"};
    QTest::newRow("unknown option") << QStringList{"--help-me"};
    QTest::newRow("--help not first") << QStringList{"--panel", "--help"};
    QTest::newRow("--verbose alone") << QStringList{"--verbose"};
}

void TestAskCommand::applicationModeWithoutDisplay()
{
    QFETCH(QStringList, arguments);
    TempHome home;
    QVERIFY(home.writeConfig(QStringLiteral("http://127.0.0.1:9"), QStringLiteral("t")));
    const RunResult run = runTolvane(arguments, withoutDisplay(home.environment()), 20s);
    QVERIFY(!run.crashed);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.toLower().contains("display"), run.err.constData());
    QVERIFY(run.out.isEmpty());
}

void TestAskCommand::accountOptionFirstWinsOverAsk()
{
    FixtureServer server;
    server.setResponse(Response::eventStream({delta("asked")}));
    TempHome home;
    QVERIFY(home.writeConfig(server.origin(), QStringLiteral("t")));
    const RunResult run = runTolvane({"--pair", "--ask", "hello"}, withoutDisplay(home.environment()), 30s);
    QVERIFY(!run.crashed && !run.timedOut);
    QVERIFY(!run.out.contains("asked"));
    QVERIFY(askRequests(server).isEmpty());
}

void TestAskCommand::helpAndVersionNeedNoDisplay_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("start"); // of standard output
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("log"); // standard error starts with it; empty: nothing there
    QTest::newRow("--help") << QStringList{"--help"} << QByteArray("Usage: tolvane [--verbose] [COMMAND]\n")
                            << 0 << QByteArray();
    QTest::newRow("-h, more after it")
        << QStringList{"-h", "--ask", "x"} << QByteArray("Usage: tolvane") << 0 << QByteArray();
    QTest::newRow("--version") << QStringList{"--version"} << QByteArray("tolvane " TOLVANE_VERSION "\n") << 0
                               << QByteArray();
    // The log is quiet by default; --verbose turns it on and the command after it runs as
    // without it.
    QTest::newRow("--ask, quiet") << QStringList{"--ask", "hi"} << QByteArray("no config at ") << 2
                                  << QByteArray();
    QTest::newRow("--verbose --ask") << QStringList{"--verbose", "--ask", "hi"} << QByteArray("no config at ")
                                     << 2 << QByteArray("tolvane.config: no configuration: ");
    QTest::newRow("--verbose --whoami")
        << QStringList{"--verbose", "--whoami"} << QByteArray("not signed in\n") << 2
        << QByteArray("tolvane.config: no configuration: ");
}

void TestAskCommand::helpAndVersionNeedNoDisplay()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, start);
    QFETCH(int, status);
    QFETCH(QByteArray, log);
    TempHome home;
    const RunResult run = runTolvane(arguments, withoutDisplay(home.environment()), 20s);
    QVERIFY2(run.out.startsWith(start), run.out.constData());
    QCOMPARE(run.exitCode, status);
    if (log.isEmpty())
        QCOMPARE(run.err, QByteArray());
    else
        QVERIFY2(run.err.startsWith(log), run.err.constData());
    if (arguments.first() == QLatin1String("--version")) {
        QCOMPARE(run.out, start);
    }
}

void TestAskCommand::verboseLogSaysWhyButNoSecret()
{
    // Nothing listens on port 1: every request fails, and the log says which and why.
    TempHome home;
    QVERIFY(home.writeConfig(QStringLiteral("http://127.0.0.1:1"), QStringLiteral("tok-SECRET-7781")));
    const RunResult ask = runTolvane({"--verbose", "--ask", "hi"}, withoutDisplay(home.environment()), 30s);
    QCOMPARE(ask.exitCode, 1);
    QVERIFY2(ask.err.contains("tolvane.http: POST http://127.0.0.1:1/v1/ask failed: "), ask.err.constData());

    QProcessEnvironment env = withoutDisplay(home.environment());
    env.insert(QStringLiteral("VORNIK_PASSWORD"), QStringLiteral("pw-SECRET-5521"));
    const RunResult signIn =
        runTolvane({"--verbose", "--signin", "http://127.0.0.1:1", "ana@example.com"}, env, 30s);
    QVERIFY2(signIn.err.contains("tolvane.http: POST http://127.0.0.1:1/auth/login failed: "),
             signIn.err.constData());
    const RunResult pair =
        runTolvane({"--verbose", "--pair", "http://127.0.0.1:1", "CODE-SECRET-93"}, env, 30s);
    QVERIFY2(pair.err.contains("tolvane.http: POST http://127.0.0.1:1/auth/pair failed: "),
             pair.err.constData());
    for (const RunResult* run : {&ask, &signIn, &pair}) {
        QVERIFY2(!run->err.contains("SECRET"), run->err.constData());
        QVERIFY2(!run->out.contains("SECRET"), run->out.constData());
    }
}

void TestAskCommand::deltaReachesStdoutBeforeTheStreamEnds()
{
    FixtureServer server;
    server.setResponse(Response::eventStream({delta("early"), delta("late")}, 3000ms));
    TempHome home;
    QVERIFY(home.writeConfig(server.origin(), QStringLiteral("t")));
    QProcess process;
    process.setProcessEnvironment(home.environment());
    process.start(tolvaneBinary(), {"--ask", "hi"});
    QVERIFY(process.waitForStarted());
    QElapsedTimer clock;
    clock.start();
    QByteArray seen;
    while (!seen.contains("early") && clock.elapsed() < 2500) {
        process.waitForReadyRead(100);
        seen += process.readAllStandardOutput();
    }
    QCOMPARE(seen, QByteArray("early"));
    QVERIFY(process.state() == QProcess::Running);
    QVERIFY(process.waitForFinished(10000));
    seen += process.readAllStandardOutput();
    QCOMPARE(seen, QByteArray("earlylate"));
    QCOMPARE(process.exitCode(), 0);
}

void TestAskCommand::controlCharactersAreShownHarmlesslyOnATerminal_data()
{
    QTest::addColumn<QByteArray>("event"); // one event-stream event
    QTest::addColumn<QByteArray>("piped"); // what a pipe receives: the bytes unchanged
    QTest::addColumn<QByteArray>("shown"); // what the terminal receives
    QTest::newRow("window title") << delta("\\u001b]0;pwned\\u0007hi") << QByteArray("\x1b]0;pwned\x07hi")
                                  << QByteArray("^[]0;pwned^Ghi");
    QTest::newRow("clear screen") << delta("\\u001b[2J\\u001b[H") << QByteArray("\x1b[2J\x1b[H")
                                  << QByteArray("^[[2J^[[H");
    QTest::newRow("carriage return, backspace, NUL, DEL")
        << delta("a\\rb\\bc\\u0000d\\u007f") << QByteArray("a\rb\bc\0d\x7f", 8) << QByteArray("a^Mb^Hc^@d^?");
    QTest::newRow("line feed and tab kept")
        << delta("a\\tb\\nc") << QByteArray("a\tb\nc") << QByteArray("a\tb\nc");
    QTest::newRow("C1 control sequence introducer") << delta("\\u009b2J")
                                                    << QByteArray("\xc2\x9b"
                                                                  "2J")
                                                    << QByteArray("<U+009B>2J");
    QTest::newRow("other text untouched") << delta("caf\xc3\xa9 \xc2\xa0\xe6\x97\xa5 \\u00a0")
                                          << QByteArray("caf\xc3\xa9 \xc2\xa0\xe6\x97\xa5 \xc2\xa0")
                                          << QByteArray("caf\xc3\xa9 \xc2\xa0\xe6\x97\xa5 \xc2\xa0");
    QTest::newRow("error message") << ev("error", "{\"message\":\"\\u001b[31mred\"}")
                                   << QByteArray("error: \x1b[31mred\n") << QByteArray("error: ^[[31mred\n");
    QTest::newRow("route and source")
        << ev("route", "{\"route\":\"r\\u001bx\",\"source\":\"s\\u0007\"}")
        << QByteArray("route: r\x1bx (s\x07)\n") << QByteArray("route: r^[x (s^G)\n");
}

void TestAskCommand::controlCharactersAreShownHarmlesslyOnATerminal()
{
    QFETCH(QByteArray, event);
    QFETCH(QByteArray, piped);
    QFETCH(QByteArray, shown);
    FixtureServer server;
    server.setResponse(Response::eventStream({event}));
    TempHome home;
    QVERIFY(home.writeConfig(server.origin(), QStringLiteral("t")));
    const RunResult pipe = runTolvane({"--ask", "hi"}, home.environment());
    QCOMPARE(pipe.out, piped);
    const RunResult terminal = runOnTerminal({"--ask", "hi"}, home.environment());
    QVERIFY2(!terminal.timedOut, terminal.err.constData());
    QCOMPARE(terminal.out, shown);
    QCOMPARE(terminal.exitCode, pipe.exitCode);
}

QTEST_GUILESS_MAIN(TestAskCommand)
#include "tst_ask_command.moc"
