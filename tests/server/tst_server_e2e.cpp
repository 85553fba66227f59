// SPDX-License-Identifier: MIT
// The real tolvane client against the real tolvane-server: the wire format is the only
// thing the two share, so these runs check both sides of it.
#include "tests/server/server_process.h"
#include "tests/support/cli_runner.h"

#include <httplib.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

namespace {

constexpr auto kTimeout = std::chrono::seconds(30);

QString sql(const ServerProcess& server, const QString& statement)
{
    QProcess p;
    p.start("sqlite3", {server.dbPath(), statement});
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

RunResult tolvane(const TempHome& home, const QStringList& args, const QStringList& env = {})
{
    QProcessEnvironment e = home.environment();
    for (const QString& entry : env)
        e.insert(entry.section('=', 0, 0), entry.section('=', 1));
    return runTolvane(args, e, kTimeout);
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// "route: local (echo)\n<answer>\ndone: local in <n> ms\n"
QRegularExpression askOutput(const QString& source, const QString& answer)
{
    return QRegularExpression("^route: local \\(" + QRegularExpression::escape(source) + "\\)\n" +
                              QRegularExpression::escape(answer) + "\ndone: local in \\d+ ms\n$");
}

} // namespace

class ServerEndToEndTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void signInWithPassword();
    void emailedCodeSessionsWorkInTheClient_data();
    void emailedCodeSessionsWorkInTheClient();
    void pairingASecondConfiguration();
    void askThroughEcho();
    void askThroughOpenAi();
    void failingUpstreamIsAnErrorInTheClient();
    void signOutRevokesTheDevice();
    void dailyLimitReachesTheClient();
    void dataSurvivesRestart();
    void overHttps();

private:
    void signIn(const TempHome& home);
    std::unique_ptr<ServerProcess> m_server;
};

void ServerEndToEndTest::init()
{
    QVERIFY2(QFile::exists(tolvaneBinary()), qPrintable(tolvaneBinary()));
    m_server = std::make_unique<ServerProcess>();
    QCOMPARE(m_server->addUser("ada@example.com", "pw-ada").exitCode, 0);
}

void ServerEndToEndTest::cleanup()
{
    m_server.reset();
}

void ServerEndToEndTest::signIn(const TempHome& home)
{
    const RunResult r =
        tolvane(home, {"--signin", m_server->url() + "/", "ada@example.com"}, {"VORNIK_PASSWORD=pw-ada"});
    QCOMPARE(r.out, QByteArray("signed in: ada@example.com\n"));
    QCOMPARE(r.exitCode, 0);
}

void ServerEndToEndTest::signInWithPassword()
{
    QVERIFY(m_server->start());
    TempHome home;
    const RunResult wrong =
        tolvane(home, {"--signin", m_server->url(), "ada@example.com"}, {"VORNIK_PASSWORD=not-it"});
    QCOMPARE(wrong.out, QByteArray("error: Wrong e-mail or password.\n"));
    QCOMPARE(wrong.exitCode, 1);
    QVERIFY(!QFile::exists(home.configPath()));

    signIn(home);
    const QJsonObject config = QJsonDocument::fromJson(readFile(home.configPath())).object();
    QCOMPARE(config.value("serverURL").toString(), m_server->url());
    QCOMPARE(config.value("email").toString(), QString("ada@example.com"));

    const RunResult who = tolvane(home, {"--whoami"});
    QCOMPARE(who.out, QByteArray("account: ada@example.com\n"));
    QCOMPARE(who.exitCode, 0);
    QCOMPARE(sql(*m_server, "SELECT platform FROM devices"), QString("mac"));
}

void ServerEndToEndTest::emailedCodeSessionsWorkInTheClient_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("purpose");
    QTest::addColumn<QString>("verifyPath");
    QTest::newRow("known address") << "ada@example.com"
                                   << "login"
                                   << "/auth/code/verify";
    QTest::newRow("new address") << "newcomer@example.com"
                                 << "verify"
                                 << "/auth/verify";
}

// The command line has no code sign-in (the sign-in window does it), so the code is
// requested and verified over HTTP exactly as that window does, and the session it yields
// is saved as the client's configuration.
void ServerEndToEndTest::emailedCodeSessionsWorkInTheClient()
{
    QFETCH(QString, email);
    QFETCH(QString, purpose);
    QFETCH(QString, verifyPath);
    QVERIFY(m_server->start({"--outbox", m_server->outbox(), "--open-signup"}));
    auto c = m_server->client();
    const HttpReply sent = httpRequest(*c, "POST", "/auth/code", signInBody({{"email", email}}));
    QCOMPARE(sent.json()->value("purpose").toString(), purpose);
    const QString code = m_server->latestCode(email);
    QVERIFY(!code.isEmpty());
    const HttpReply session =
        httpRequest(*c, "POST", verifyPath.toStdString(), signInBody({{"email", email}, {"code", code}}));
    QCOMPARE(session.status, 200);

    TempHome home;
    QVERIFY(home.writeConfig(m_server->url(), session.json()->value("token").toString()));
    const RunResult who = tolvane(home, {"--whoami"});
    QCOMPARE(who.out, ("account: " + email + "\n").toUtf8());
    QCOMPARE(who.exitCode, 0);
}

void ServerEndToEndTest::pairingASecondConfiguration()
{
    QVERIFY(m_server->start());
    TempHome phone;
    signIn(phone);
    const QString codeFile = phone.path() + "/code.txt";
    const RunResult made = tolvane(phone, {"--new-code"}, {"VORNIK_CODE_OUT=" + codeFile});
    QCOMPARE(made.exitCode, 0);
    QVERIFY2(QRegularExpression("^code: 8 characters · link: 127\\.0\\.0\\.1 · expires in 600s\n$")
                 .match(QString::fromUtf8(made.out))
                 .hasMatch(),
             made.out.constData());
    const QString code = QString::fromUtf8(readFile(codeFile));
    QCOMPARE(code.size(), 8);

    TempHome laptop;
    laptop.setConfigPath(laptop.path() + "/second/config.json");
    const RunResult paired = tolvane(laptop, {"--pair", m_server->url(), code});
    QCOMPARE(paired.out, QByteArray("paired: ada@example.com\n"));
    QCOMPARE(paired.exitCode, 0);
    QCOMPARE(tolvane(laptop, {"--whoami"}).out, QByteArray("account: ada@example.com\n"));

    // Single use, and gone after its time.
    TempHome third;
    const RunResult reused = tolvane(third, {"--pair", m_server->url(), code});
    QCOMPARE(reused.exitCode, 1);
    QVERIFY(reused.out.startsWith("error: "));
    QCOMPARE(tolvane(phone, {"--new-code"}, {"VORNIK_CODE_OUT=" + codeFile}).exitCode, 0);
    sql(*m_server, "UPDATE pairing_codes SET expires = strftime('%s','now') - 1");
    const RunResult expired =
        tolvane(third, {"--pair", m_server->url(), QString::fromUtf8(readFile(codeFile))});
    QCOMPARE(expired.out,
             QByteArray("error: This pairing code is not valid, has expired or was already used.\n"));
}

void ServerEndToEndTest::askThroughEcho()
{
    QVERIFY(m_server->start());
    TempHome home;
    signIn(home);
    const RunResult r = tolvane(home, {"--ask", "hello  world"});
    QVERIFY2(askOutput("echo", "You asked: hello  world (from selftest)")
                 .match(QString::fromUtf8(r.out))
                 .hasMatch(),
             r.out.constData());
    QCOMPARE(r.exitCode, 0);

    const RunResult failed = tolvane(home, {"--ask", "/error the model is asleep"});
    QCOMPARE(failed.out,
             QByteArray("route: local (echo)\nerror: the model is asleep\n") +
                 failed.out.mid(failed.out.indexOf("\ndone:")));
    QCOMPARE(failed.exitCode, 1);
    QCOMPARE(sql(*m_server, "SELECT request || '|' || app FROM asks ORDER BY id LIMIT 1"),
             QString("hello  world|selftest"));
}

void ServerEndToEndTest::askThroughOpenAi()
{
    FakeUpstream upstream(
        {200,
         {completionChunk("Sure"), completionChunk(", here"), completionChunk(" it is."), "data: [DONE]\n\n"},
         {}});
    QVERIFY(
        m_server->start({"--responder", "openai", "--upstream", upstream.base(), "--model", "local-llm"}));
    TempHome home;
    signIn(home);
    const RunResult r = tolvane(home, {"--ask", "write a greeting"});
    QVERIFY2(askOutput("local-llm", "Sure, here it is.").match(QString::fromUtf8(r.out)).hasMatch(),
             r.out.constData());
    QCOMPARE(r.exitCode, 0);
    const QString prompt =
        upstream.request().value("messages").toArray().last().toObject().value("content").toString();
    QVERIFY(prompt.contains("write a greeting"));
}

void ServerEndToEndTest::failingUpstreamIsAnErrorInTheClient()
{
    // The model's server takes the request and hangs up without a word.
    RawUpstream upstream("", RawUpstream::Ending::Close);
    QVERIFY(
        m_server->start({"--responder", "openai", "--upstream", upstream.base(), "--model", "local-llm"}));
    TempHome home;
    signIn(home);
    const RunResult r = tolvane(home, {"--ask", "write a greeting"});
    const QString out = QString::fromUtf8(r.out);
    QVERIFY2(out.startsWith("route: local (local-llm)\nerror: The language model at http://127.0.0.1:") &&
                 out.contains(" did not answer: it closed the connection\n"),
             r.out.constData());
    QCOMPARE(r.exitCode, 1);
}

void ServerEndToEndTest::signOutRevokesTheDevice()
{
    QVERIFY(m_server->start());
    TempHome home;
    signIn(home);
    const QByteArray saved = readFile(home.configPath());
    QCOMPARE(sql(*m_server, "SELECT COUNT(*) FROM devices"), QString("1"));

    const RunResult out = tolvane(home, {"--signout"});
    QCOMPARE(out.out, QByteArray("signed out; config exists: false\n"));
    QCOMPARE(out.exitCode, 0);
    QCOMPARE(sql(*m_server, "SELECT COUNT(*) FROM devices"), QString("0"));

    // The old token, restored from a copy, is refused everywhere.
    QVERIFY(home.writeConfigFile(saved));
    const RunResult who = tolvane(home, {"--whoami"});
    QCOMPARE(who.out, QByteArray("error: unauthorized\n"));
    QCOMPARE(who.exitCode, 1);
    const RunResult asked = tolvane(home, {"--ask", "still there?"});
    QCOMPARE(asked.out,
             QByteArray("transport error: This computer is signed out. Open Tolvane and sign in again.\n"));
    QCOMPARE(asked.exitCode, 1);
}

void ServerEndToEndTest::dailyLimitReachesTheClient()
{
    QVERIFY(m_server->start({"--daily-limit", "1"}));
    TempHome home;
    signIn(home);
    QCOMPARE(tolvane(home, {"--ask", "one"}).exitCode, 0);
    const RunResult over = tolvane(home, {"--ask", "two"});
    QCOMPARE(over.out, QByteArray("transport error: You've reached today's limit. It resets at midnight.\n"));
    QCOMPARE(over.exitCode, 1);
}

void ServerEndToEndTest::dataSurvivesRestart()
{
    QVERIFY(m_server->start());
    TempHome home;
    signIn(home);
    QCOMPARE(tolvane(home, {"--ask", "before the restart"}).exitCode, 0);
    QVERIFY(m_server->restart());
    QCOMPARE(tolvane(home, {"--whoami"}).out, QByteArray("account: ada@example.com\n"));
    QCOMPARE(tolvane(home, {"--ask", "after"}).exitCode, 0);
    QCOMPARE(sql(*m_server, "SELECT group_concat(request, ',') FROM asks"),
             QString("before the restart,after"));
}

void ServerEndToEndTest::overHttps()
{
    const QString cert = m_server->dir() + "/cert.pem";
    const QString key = m_server->dir() + "/key.pem";
    QProcess openssl;
    openssl.start("openssl",
                  {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                   "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
    QVERIFY(openssl.waitForFinished(60000));
    QCOMPARE(openssl.exitCode(), 0);
    QVERIFY(m_server->start({"--cert", cert, "--key", key}));
    QVERIFY(m_server->url().startsWith("https://"));
    TempHome home;
    const QStringList trust{"SSL_CERT_FILE=" + cert, "VORNIK_PASSWORD=pw-ada"};
    const RunResult in = tolvane(home, {"--signin", m_server->url(), "ada@example.com"}, trust);
    QCOMPARE(in.out, QByteArray("signed in: ada@example.com\n"));
    const RunResult r = tolvane(home, {"--ask", "over tls"}, trust);
    QVERIFY2(
        askOutput("echo", "You asked: over tls (from selftest)").match(QString::fromUtf8(r.out)).hasMatch(),
        r.out.constData());
    // Without the certificate's CA the client refuses the server.
    TempHome stranger;
    const RunResult refused =
        tolvane(stranger, {"--signin", m_server->url(), "ada@example.com"}, {"VORNIK_PASSWORD=pw-ada"});
    QCOMPARE(refused.exitCode, 1);
    QVERIFY(refused.out.startsWith("error: "));
}

QTEST_GUILESS_MAIN(ServerEndToEndTest)
#include "tst_server_e2e.moc"
