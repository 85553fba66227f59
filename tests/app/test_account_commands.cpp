// SPDX-License-Identifier: MIT
// The five account commands, run as a user runs them: the built `tolvane` in a private
// home against a scripted local server, comparing standard output, standard error, the
// exit status and the configuration file left behind.
#include "app/account_commands.h"
#include "tests/support/cli_runner.h"
#include "tests/support/fixture_server.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <sys/stat.h>

namespace {

QByteArray sessionBody(const QByteArray& email)
{
    return R"({"token":"tok-new","user":{"email":")" + email + R"(","plan":"free","role":"user"}})";
}

const QByteArray kExistingConfig =
    "{\n    \"email\": \"old@example.org\",\n    \"serverURL\": \"https://old.example\",\n"
    "    \"token\": \"tok-old\"\n}\n";

// One scripted answer: "METHOD PATH STATUS BODY" (the body may contain spaces).
struct Route {
    QByteArray method;
    QByteArray path;
    int status = 200;
    QByteArray body;
};

QList<Route> parseRoutes(const QStringList& lines)
{
    QList<Route> routes;
    for (const QString& line : lines) {
        const QStringList parts = line.split(QLatin1Char(' '));
        Route route;
        route.method = parts.value(0).toUtf8();
        route.path = parts.value(1).toUtf8();
        route.status = parts.value(2).toInt();
        route.body = parts.mid(3).join(QLatin1Char(' ')).toUtf8();
        routes.append(route);
    }
    return routes;
}

void serve(FixtureServer& server, const QList<Route>& routes)
{
    server.setHandler([routes](const FixtureServer::Request& request) {
        for (const Route& route : routes) {
            if (route.method == request.method && route.path == request.path) {
                return FixtureServer::Response::fixed(
                    route.status, route.body, route.body.startsWith('<') ? "text/html" : "application/json");
            }
        }
        return FixtureServer::Response::fixed(404, R"({"error":"no such route in this test"})");
    });
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString expand(QString text, const FixtureServer& server, const TempHome& home)
{
    text.replace(QLatin1String("{server}"), server.origin());
    text.replace(QLatin1String("{home}"), home.path());
    return text;
}

constexpr auto kUnset = "<unset>";

mode_t fileMode(const QString& path)
{
    struct stat st{};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        return mode_t(-1);
    }
    return st.st_mode & 0777;
}

} // namespace

class AccountCommandsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void otherArgumentsAreNotAccountCommands_data();
    void otherArgumentsAreNotAccountCommands();

    void commands_data();
    void commands();

    void passwordComesFromTheEnvironment_data();
    void passwordComesFromTheEnvironment();
    void codeFileHoldsOnlyTheCodeOwnerOnly();
    void failedSaveIsReported();
    void signInOverVerifiedTls();
};

void AccountCommandsTest::initTestCase()
{
    if (!QFileInfo(tolvaneBinary()).isExecutable()) {
        QSKIP("the tolvane binary is not built");
    }
}

void AccountCommandsTest::otherArgumentsAreNotAccountCommands_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("empty list") << QStringList();
    QTest::newRow("program only") << QStringList{"tolvane"};
    QTest::newRow("ask") << QStringList{"tolvane", "--ask", "hello"};
    QTest::newRow("ask then whoami") << QStringList{"tolvane", "--ask", "--whoami"};
    QTest::newRow("other case") << QStringList{"tolvane", "--SignIn", "https://x", "a@b"};
    QTest::newRow("option as third argument")
        << QStringList{"tolvane", "--verbose", "--signin", "https://x", "a@b"};
    QTest::newRow("without dashes") << QStringList{"tolvane", "whoami"};
    QTest::newRow("trailing space") << QStringList{"tolvane", "--whoami "};
}

void AccountCommandsTest::otherArgumentsAreNotAccountCommands()
{
    QFETCH(QStringList, args);
    QCOMPARE(runAccountCommand(args), std::nullopt);
}

void AccountCommandsTest::commands_data()
{
    QTest::addColumn<QStringList>("args");        // {server} is the fixture's origin
    QTest::addColumn<QString>("codeOut");         // VORNIK_CODE_OUT, {home} expanded
    QTest::addColumn<QByteArray>("configBefore"); // empty: no file
    QTest::addColumn<QStringList>("routes");      // the server's answers
    QTest::addColumn<QString>("expectedOut");     // exact, {home} expanded
    QTest::addColumn<int>("expectedStatus");
    QTest::addColumn<QString>("configAfter"); // "absent", "unchanged" or "url|token|email"
    QTest::addColumn<int>("requestCount");

    const QString unset = QString::fromLatin1(kUnset);
    const QString session = QString::fromUtf8(sessionBody("ann@server.example"));
    const QString signedIn = QStringLiteral("{server}|tok-new|ann@server.example");
    const QByteArray signedInConfig = R"({"serverURL":"{server}","token":"tok-123"})";

    // --signin
    QTest::newRow("signin") << QStringList{"--signin", "{server}/", "ann@typed.example"} << unset
                            << QByteArray() << QStringList{"POST /auth/login 200 " + session}
                            << "signed in: ann@server.example\n"
                            << 0 << signedIn << 1;
    QTest::newRow("signin replaces an old configuration")
        << QStringList{"--signin", "{server}", "ann@typed.example"} << unset << kExistingConfig
        << QStringList{"POST /auth/login 200 " + session} << "signed in: ann@server.example\n"
        << 0 << signedIn << 1;
    QTest::newRow("signin server with spaces and slashes")
        << QStringList{"--signin", " {server}// \n", "ann@typed.example"} << unset << QByteArray()
        << QStringList{"POST /auth/login 200 " + session} << "signed in: ann@server.example\n"
        << 0 << signedIn << 1;
    QTest::newRow("signin refused keeps the old configuration")
        << QStringList{"--signin", "{server}", "ann@typed.example"} << unset << kExistingConfig
        << QStringList{R"(POST /auth/login 401 {"error":"Wrong e-mail or password"})"}
        << "error: Wrong e-mail or password\n"
        << 1 << "unchanged" << 1;
    QTest::newRow("signin 500 html") << QStringList{"--signin", "{server}", "a@b.c"} << unset << QByteArray()
                                     << QStringList{"POST /auth/login 500 <html>boom</html>"}
                                     << "error: Server returned HTTP 500\n"
                                     << 1 << "absent" << 1;
    QTest::newRow("signin 400 numeric error")
        << QStringList{"--signin", "{server}", "a@b.c"} << unset << kExistingConfig
        << QStringList{R"(POST /auth/login 400 {"error":17})"} << "error: Server returned HTTP 400\n"
        << 1 << "unchanged" << 1;
    QTest::newRow("signin bad server") << QStringList{"--signin", "nowhere", "a@b.c"} << unset << QByteArray()
                                       << QStringList() << "error: Invalid server URL: nowhere\n"
                                       << 1 << "absent" << 0;
    QTest::newRow("signin without e-mail") << QStringList{"--signin", "{server}"} << unset << QByteArray()
                                           << QStringList() << "usage: tolvane --signin SERVER EMAIL\n"
                                           << 2 << "absent" << 0;
    QTest::newRow("signin alone") << QStringList{"--signin"} << unset << kExistingConfig << QStringList()
                                  << "usage: tolvane --signin SERVER EMAIL\n"
                                  << 2 << "unchanged" << 0;

    // --pair
    QTest::newRow("pair") << QStringList{"--pair", "{server}/", "K7PX-2M"} << unset << QByteArray()
                          << QStringList{"POST /auth/pair 200 " + session} << "paired: ann@server.example\n"
                          << 0 << signedIn << 1;
    QTest::newRow("pair before ask") << QStringList{"--pair", "{server}", "K7", "--ask", "hi"} << unset
                                     << QByteArray() << QStringList{"POST /auth/pair 200 " + session}
                                     << "paired: ann@server.example\n"
                                     << 0 << signedIn << 1;
    QTest::newRow("pair refused") << QStringList{"--pair", "{server}", "OLD"} << unset << kExistingConfig
                                  << QStringList{R"(POST /auth/pair 400 {"error":"Unknown or expired code"})"}
                                  << "error: Unknown or expired code\n"
                                  << 1 << "unchanged" << 1;
    QTest::newRow("pair without code") << QStringList{"--pair", "{server}"} << unset << QByteArray()
                                       << QStringList() << "usage: tolvane --pair SERVER CODE\n"
                                       << 2 << "absent" << 0;

    // --whoami
    QTest::newRow("whoami")
        << QStringList{"--whoami"} << unset << signedInConfig
        << QStringList{R"(GET /v1/me 200 {"user":{"email":"boss@server.example","plan":"pro","role":"admin"}})"}
        << "account: boss@server.example\n"
        << 0 << "unchanged" << 1;
    QTest::newRow("whoami signed out by server")
        << QStringList{"--whoami"} << unset << signedInConfig
        << QStringList{R"(GET /v1/me 401 {"error":"This device was signed out"})"}
        << "error: This device was signed out\n"
        << 1 << "unchanged" << 1;
    QTest::newRow("whoami without configuration")
        << QStringList{"--whoami"} << unset << QByteArray() << QStringList() << "not signed in\n"
        << 2 << "absent" << 0;
    QTest::newRow("whoami with broken configuration")
        << QStringList{"--whoami"} << unset << QByteArray(R"({"serverURL":"x","token":5})") << QStringList()
        << "not signed in\n"
        << 2 << "unchanged" << 0;

    // --new-code
    const QString pairing =
        R"(POST /v1/pairing 200 {"code":"K7PX-2M","deep_link":"vornik://pair?code=K7PX-2M","expires_in":600})";
    QTest::newRow("new-code") << QStringList{"--new-code"} << unset << signedInConfig << QStringList{pairing}
                              << "code: 7 characters · link: pair · expires in 600s\n"
                              << 0 << "unchanged" << 1;
    QTest::newRow("new-code https link")
        << QStringList{"--new-code"} << unset << signedInConfig
        << QStringList{R"(POST /v1/pairing 200 {"code":"ÅB̊12","deep_link":"https://tolvane.example:8443/p/AB","expires_in":90})"}
        << "code: 4 characters · link: tolvane.example · expires in 90s\n"
        << 0 << "unchanged" << 1;
    QTest::newRow("new-code link that does not parse")
        << QStringList{"--new-code"} << unset << signedInConfig
        << QStringList{R"(POST /v1/pairing 200 {"code":"ABC","deep_link":"not a link","expires_in":5})"}
        << "code: 3 characters · link: ? · expires in 5s\n"
        << 0 << "unchanged" << 1;
    QTest::newRow("new-code link without host")
        << QStringList{"--new-code"} << unset << signedInConfig
        << QStringList{R"(POST /v1/pairing 200 {"code":"ABC","deep_link":"vornik:pair","expires_in":5})"}
        << "code: 3 characters · link: ? · expires in 5s\n"
        << 0 << "unchanged" << 1;
    QTest::newRow("new-code on a server without accounts")
        << QStringList{"--new-code"} << unset << signedInConfig << QStringList{"POST /v1/pairing 404 "}
        << "error: Server returned HTTP 404\n"
        << 1 << "unchanged" << 1;
    QTest::newRow("new-code into a missing directory")
        << QStringList{"--new-code"} << "{home}/missing/code.txt" << signedInConfig << QStringList{pairing}
        << "code: 7 characters · link: pair · expires in 600s\n"
           "error: could not write {home}/missing/code.txt: No such file or directory\n"
        << 1 << "unchanged" << 1;
    QTest::newRow("new-code without configuration")
        << QStringList{"--new-code"} << unset << QByteArray() << QStringList() << "not signed in\n"
        << 2 << "absent" << 0;

    // --signout
    QTest::newRow("signout") << QStringList{"--signout"} << unset << signedInConfig
                             << QStringList{R"(GET /v1/devices 200 {"current":17})",
                                            "DELETE /v1/devices/17 204 "}
                             << "signed out; config exists: false\n"
                             << 0 << "absent" << 2;
    QTest::newRow("signout refused by server")
        << QStringList{"--signout"} << unset << signedInConfig
        << QStringList{R"(GET /v1/devices 401 {"error":"nope"})"} << "signed out; config exists: false\n"
        << 0 << "absent" << 1;
    QTest::newRow("signout unreachable server")
        << QStringList{"--signout"} << unset
        << QByteArray(R"({"serverURL":"http://127.0.0.1:1","token":"tok-123"})") << QStringList()
        << "signed out; config exists: false\n"
        << 0 << "absent" << 0;
    QTest::newRow("signout without configuration")
        << QStringList{"--signout"} << unset << QByteArray() << QStringList() << "not signed in\n"
        << 2 << "absent" << 0;
    QTest::newRow("signout with broken configuration")
        << QStringList{"--signout"} << unset << QByteArray("[]") << QStringList() << "not signed in\n"
        << 2 << "unchanged" << 0;
}

void AccountCommandsTest::commands()
{
    QFETCH(QStringList, args);
    QFETCH(QString, codeOut);
    QFETCH(QByteArray, configBefore);
    QFETCH(QStringList, routes);
    QFETCH(QString, expectedOut);
    QFETCH(int, expectedStatus);
    QFETCH(QString, configAfter);
    QFETCH(int, requestCount);

    FixtureServer server;
    serve(server, parseRoutes(routes));
    TempHome home;
    QVERIFY(home.isValid());
    if (!configBefore.isEmpty()) {
        configBefore.replace("{server}", server.origin().toUtf8());
        QVERIFY(home.writeConfigFile(configBefore));
    }
    QProcessEnvironment env = home.environment();
    env.remove(QStringLiteral("VORNIK_PASSWORD"));
    env.remove(QStringLiteral("VORNIK_CODE_OUT"));
    if (codeOut != QLatin1String(kUnset)) {
        env.insert(QStringLiteral("VORNIK_CODE_OUT"), expand(codeOut, server, home));
    }
    for (QString& arg : args) {
        arg = expand(arg, server, home);
    }

    const RunResult run = runTolvane(args, env);
    QVERIFY(!run.timedOut);
    QVERIFY(!run.crashed);
    QCOMPARE(QString::fromUtf8(run.out), expand(expectedOut, server, home));
    QCOMPARE(run.err, QByteArray());
    QCOMPARE(run.exitCode, expectedStatus);
    QCOMPARE(server.requests().size(), requestCount);

    const QString configPath = home.configPath();
    if (configAfter == QLatin1String("absent")) {
        QVERIFY(!QFileInfo::exists(configPath));
    } else if (configAfter == QLatin1String("unchanged")) {
        QCOMPARE(readFile(configPath), configBefore);
    } else {
        const QStringList fields = expand(configAfter, server, home).split(QLatin1Char('|'));
        const QJsonObject saved = QJsonDocument::fromJson(readFile(configPath)).object();
        QCOMPARE(saved.value("serverURL").toString(), fields.value(0));
        QCOMPARE(saved.value("token").toString(), fields.value(1));
        QCOMPARE(saved.value("email").toString(), fields.value(2));
        QCOMPARE(fileMode(configPath), mode_t(0600));
    }
}

void AccountCommandsTest::passwordComesFromTheEnvironment_data()
{
    QTest::addColumn<QString>("password"); // <unset>: not in the environment
    QTest::addColumn<QString>("sent");

    QTest::newRow("unset") << QString::fromLatin1(kUnset) << "";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("with spaces and quotes") << " p\"a ss\\ "
                                            << " p\"a ss\\ ";
    QTest::newRow("non-ASCII") << "pässwörd"
                               << "pässwörd";
}

void AccountCommandsTest::passwordComesFromTheEnvironment()
{
    QFETCH(QString, password);
    QFETCH(QString, sent);

    FixtureServer server;
    serve(server, {Route{"POST", "/auth/login", 200, sessionBody("ann@server.example")}});
    TempHome home;
    QProcessEnvironment env = home.environment();
    env.remove(QStringLiteral("VORNIK_PASSWORD"));
    if (password != QLatin1String(kUnset)) {
        env.insert(QStringLiteral("VORNIK_PASSWORD"), password);
    }
    const RunResult run = runTolvane({"--signin", server.origin(), " Ann@Typed.example "}, env);
    QCOMPARE(run.exitCode, 0);
    const QJsonObject body = QJsonDocument::fromJson(server.requests().value(0).body).object();
    QVERIFY(body.value("password").isString());
    QCOMPARE(body.value("password").toString(), sent);
    QCOMPARE(body.value("email").toString(), QStringLiteral(" Ann@Typed.example "));
    if (!sent.isEmpty()) {
        QVERIFY(!run.out.contains(sent.toUtf8()));
    }
}

void AccountCommandsTest::codeFileHoldsOnlyTheCodeOwnerOnly()
{
    FixtureServer server;
    serve(server,
          {Route{"POST", "/v1/pairing", 200,
                 R"({"code":"K7PX-2M","deep_link":"vornik://pair","expires_in":600})"}});
    TempHome home;
    QVERIFY(home.writeConfig(server.origin(), QStringLiteral("tok-123")));
    const QString out = QDir(home.path()).filePath(QStringLiteral("codes/code.txt"));
    QVERIFY(QDir().mkpath(QFileInfo(out).path()));
    {
        // An older, world-readable file at the path is replaced, not rewritten in place.
        QFile old(out);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("an older and much longer code\n");
        old.close();
        QVERIFY(old.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                   QFileDevice::ReadOther));
    }
    QProcessEnvironment env = home.environment();
    env.insert(QStringLiteral("VORNIK_CODE_OUT"), out);

    const RunResult run = runTolvane({"--new-code"}, env);
    QCOMPARE(run.out, QByteArray("code: 7 characters · link: pair · expires in 600s\n"));
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(readFile(out), QByteArray("K7PX-2M"));
    QCOMPARE(fileMode(out), mode_t(0600));
    QCOMPARE(QDir(QFileInfo(out).path()).entryList(QDir::Files), QStringList{"code.txt"});

    // An empty VORNIK_CODE_OUT counts as set: writing to "" fails after the code line.
    env.insert(QStringLiteral("VORNIK_CODE_OUT"), QString());
    const RunResult empty = runTolvane({"--new-code"}, env);
    QCOMPARE(empty.exitCode, 1);
    const QList<QByteArray> lines = empty.out.split('\n');
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines.value(0), QByteArray("code: 7 characters · link: pair · expires in 600s"));
    QCOMPARE(lines.value(1), QByteArray("error: could not write the code: VORNIK_CODE_OUT is empty"));
}

void AccountCommandsTest::failedSaveIsReported()
{
    FixtureServer server;
    serve(server, {Route{"POST", "/auth/login", 200, sessionBody("ann@server.example")}});
    TempHome home;
    // The configuration's directory would have to be made below a regular file.
    const QString blocker = QDir(home.path()).filePath(QStringLiteral("blocker"));
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    home.setConfigPath(blocker + QStringLiteral("/config.json"));

    const RunResult run = runTolvane({"--signin", server.origin(), "a@b.c"}, home.environment());
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.out.startsWith("error: ") && run.out.endsWith('\n'), run.out.constData());
    QCOMPARE(run.out.count('\n'), 1);
    QVERIFY(!run.out.contains("signed in"));
    QCOMPARE(run.err, QByteArray());
}

void AccountCommandsTest::signInOverVerifiedTls()
{
    TempHome home;
    const auto tls = FixtureServer::Tls::generate(home.path());
    if (!tls) {
        QSKIP("the openssl tool is not available");
    }
    FixtureServer server(*tls);
    serve(server, {Route{"POST", "/auth/login", 200, sessionBody("ann@server.example")}});
    QVERIFY(server.origin().startsWith(QLatin1String("https://")));

    // Without the test CA the server is not trusted: nothing is signed in.
    QProcessEnvironment env = home.environment();
    env.remove(QStringLiteral("SSL_CERT_FILE"));
    env.remove(QStringLiteral("SSL_CERT_DIR"));
    const RunResult untrusted = runTolvane({"--signin", server.origin(), "a@b.c"}, env);
    QCOMPARE(untrusted.exitCode, 1);
    QVERIFY2(untrusted.out.startsWith("error: "), untrusted.out.constData());
    QCOMPARE(server.requests().size(), 0);
    QVERIFY(!QFileInfo::exists(home.configPath()));

    env.insert(QStringLiteral("SSL_CERT_FILE"), tls->caPath);
    const RunResult trusted = runTolvane({"--signin", server.origin(), "a@b.c"}, env);
    QCOMPARE(trusted.out, QByteArray("signed in: ann@server.example\n"));
    QCOMPARE(trusted.exitCode, 0);
    QCOMPARE(server.requests().size(), 1);
    const QJsonObject saved = QJsonDocument::fromJson(readFile(home.configPath())).object();
    QCOMPARE(saved.value("serverURL").toString(), server.origin());
}

QTEST_GUILESS_MAIN(AccountCommandsTest)
#include "test_account_commands.moc"
