// SPDX-License-Identifier: MIT
// tolvane-server: accounts, devices, pairing and the ask stream over HTTP(S), stored in
// one SQLite file or in a PostgreSQL database that several instances share.
#include "server/api_server.h"
#include "server/crypto.h"
#include "server/net_address.h"
#include "server/outbox.h"
#include "server/responder.h"
#include "server/store.h"
#include "server/store_copy.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace tolvane::server;

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  tolvane-server serve --db FILE|URI [--listen HOST:PORT] [--cert PEM --key PEM] [--outbox DIR]\n"
    "                       [--public-url URL] [--responder echo|openai] [--upstream URL --model NAME]\n"
    "                       [--daily-limit N] [--open-signup] [--trusted-proxy ADDR,...]\n"
    "                       [--max-connections N] [--max-connections-per-address N]\n"
    "                       [--allowed-hosts NAME,...] [--storage-quota MB]\n"
    "  tolvane-server user add --db FILE|URI EMAIL [--plan P] [--role R]   (password on standard input)\n"
    "  tolvane-server invite --db FILE|URI\n"
    "  tolvane-server demo --db FILE|URI [--listen HOST:PORT] [serve options]\n"
    "  tolvane-server migrate --from FILE --to URI\n"
    "  tolvane-server --help | --version\n"
    "\n"
    "--db takes an SQLite file path or a PostgreSQL URI (postgresql://USER@HOST:PORT/DBNAME); the\n"
    "database password comes from PGPASSWORD, ~/.pgpass or the URI.\n"
    "Every command takes --help. The API key of an OpenAI-compatible upstream is read from\n"
    "TOLVANE_UPSTREAM_KEY.\n";

constexpr const char* kServeOptionsHelp =
    "  --db FILE|URI         an SQLite file, created when missing (and its folder, 0700, when\n"
    "                        only that one is missing), or a PostgreSQL URI\n"
    "                        postgresql://USER@HOST:PORT/DBNAME\n"
    "  --listen HOST:PORT    where to listen (default 127.0.0.1:8787; port 0 picks a free port)\n"
    "  --cert PEM --key PEM  serve HTTPS with this certificate chain and private key\n"
    "  --outbox DIR          turn on sign-in by e-mailed code: each message is written to DIR as\n"
    "                        an .eml file for a mail relay or a person to deliver\n"
    "  --public-url URL      the address clients reach this server at, used in pairing links\n"
    "                        (default: the listening address); set it behind a proxy\n"
    "  --allowed-hosts NAME,...  further host names clients may reach this server by; requests\n"
    "                        naming another host are refused (421), so a page that points its own\n"
    "                        name at this server cannot use it. Addresses, localhost, the\n"
    "                        --public-url host and the --listen host are always allowed\n"
    "  --responder NAME      echo (default): answers built from the request, for trying things out;\n"
    "                        openai: any OpenAI-compatible chat-completions endpoint\n"
    "  --upstream URL        with openai: the API base (.../v1) or the full .../chat/completions URL\n"
    "  --model NAME          with openai: the model to ask\n"
    "  --upstream-timeout S  with openai: seconds to wait for the model's next bytes before the\n"
    "                        ask ends with an error (default 120)\n"
    "  --daily-limit N       asks per account and day (default 0: no limit)\n"
    "  --storage-quota MB    room for each account's history (requests and answers); once it\n"
    "                        is used up, new asks are refused with 507 (default: no limit)\n"
    "  --open-signup         let an unknown e-mail address create an account with an e-mailed code\n"
    "  --trusted-proxy ADDR,...  proxies in front of the server (their addresses as it sees them);\n"
    "                        for their requests the sign-in and code throttles count the client\n"
    "                        address they put last in X-Forwarded-For\n"
    "  --max-connections N   connections served at once; more are answered 503 (default: 10000,\n"
    "                        or fewer when the open-file limit is lower)\n"
    "  --max-connections-per-address N  connections from one client address at once (behind a\n"
    "                        trusted proxy: requests in progress per forwarded address); more are\n"
    "                        answered 503 (default: half of --max-connections)\n"
    "  --help                show this help\n"
    "\n"
    "Environment:\n"
    "  TOLVANE_UPSTREAM_KEY  the API key sent to the openai upstream (never logged)\n";

const std::string kServeHelp = std::string("usage: tolvane-server serve --db FILE|URI [options]\n"
                                           "\n"
                                           "Serves the account API, the ask stream and the account pages "
                                           "(/app) on one listener,\n"
                                           "until SIGINT or SIGTERM.\n"
                                           "\n"
                                           "Options:\n") +
    kServeOptionsHelp;

const std::string kDemoHelp =
    std::string("usage: tolvane-server demo --db FILE|URI [serve options]\n"
                "\n"
                "Serves like \"serve\", with a demo account demo@tolvane.local whose password is kept in\n"
                "FILE.demo-password (mode 0600; TOLVANE_DEMO_PASSWORD sets it instead), and e-mailed\n"
                "codes written to FILE.outbox unless --outbox says otherwise (for a PostgreSQL URI both\n"
                "are tolvane-demo.* in the current folder). The SQLite file's folder is created (mode\n"
                "0700) when missing. It prints how to sign in with the tolvane client.\n"
                "\n"
                "Options: those of serve.\n") +
    kServeOptionsHelp + "  TOLVANE_DEMO_PASSWORD the demo account's password\n";

constexpr const char* kUserHelp =
    "usage: tolvane-server user add --db FILE|URI EMAIL [--plan P] [--role R]\n"
    "\n"
    "Adds an account that signs in with a password. The password is read from standard input\n"
    "(without echo on a terminal). The server may be running meanwhile.\n"
    "\n"
    "Options:\n"
    "  --db FILE|URI  the database: an SQLite file or a postgresql:// URI\n"
    "  --plan P       the account's plan (default free)\n"
    "  --role R       the account's role (default user)\n"
    "  --help         show this help\n";

constexpr const char* kInviteHelp =
    "usage: tolvane-server invite --db FILE|URI\n"
    "\n"
    "Prints a new invite code (VOR-XXXX-XXXX). It lets one person create an account with a\n"
    "social sign-in on a server without open sign-up, and works once.\n"
    "\n"
    "Options:\n"
    "  --db FILE|URI  the database: an SQLite file or a postgresql:// URI\n"
    "  --help         show this help\n";

constexpr const char* kMigrateHelp =
    "usage: tolvane-server migrate --from FILE --to URI\n"
    "\n"
    "Copies every table of the SQLite file FILE into the PostgreSQL database URI and checks\n"
    "that every table's row count matches.\n"
    "\n"
    "Options:\n"
    "  --from FILE    the SQLite file\n"
    "  --to URI       postgresql://USER@HOST:PORT/DBNAME\n"
    "  --help         show this help\n";

constexpr const char* kDemoEmail = "demo@tolvane.local";
constexpr auto kShutdownGrace = std::chrono::seconds(2);

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Options with a value, flags without one, and the remaining positional arguments.
struct Args {
    std::map<std::string, std::string> values;
    std::map<std::string, bool> flags;
    std::vector<std::string> positional;

    std::string value(const std::string& name, const std::string& fallback = {}) const
    {
        auto it = values.find(name);
        return it == values.end() ? fallback : it->second;
    }
    bool has(const std::string& name) const { return values.count(name) > 0; }
};

Args parseArgs(int argc, char** argv, int first, const std::vector<std::string>& valueOptions,
               const std::vector<std::string>& flagOptions)
{
    Args args;
    for (int i = first; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--", 0) == 0) {
            std::string name = a.substr(2);
            std::optional<std::string> inlineValue;
            if (auto eq = name.find('='); eq != std::string::npos) {
                inlineValue = name.substr(eq + 1);
                name = name.substr(0, eq);
            }
            if (std::find(flagOptions.begin(), flagOptions.end(), name) != flagOptions.end() &&
                !inlineValue) {
                args.flags[name] = true;
                continue;
            }
            if (std::find(valueOptions.begin(), valueOptions.end(), name) == valueOptions.end())
                throw UsageError("unknown option --" + name);
            if (inlineValue) {
                args.values[name] = *inlineValue;
            } else {
                if (i + 1 >= argc)
                    throw UsageError("option --" + name + " needs a value");
                args.values[name] = argv[++i];
            }
        } else {
            args.positional.push_back(a);
        }
    }
    return args;
}

std::string requireDb(const Args& args)
{
    if (!args.has("db") || args.value("db").empty())
        throw UsageError("--db FILE is required (an SQLite file path or a postgresql:// URI)");
    return args.value("db");
}

std::unique_ptr<Store> openStore(const std::string& db)
{
    auto store = std::make_unique<Store>(db);
    if (!store->warning().empty())
        std::fprintf(stderr, "tolvane-server: warning: %s\n", store->warning().c_str());
    return store;
}

void parseListen(const std::string& listen, ServerOptions& options)
{
    std::string host = options.host;
    std::string port = listen;
    if (!listen.empty() && listen.front() == '[') {
        const auto close = listen.find(']');
        if (close == std::string::npos || close + 1 >= listen.size() || listen[close + 1] != ':')
            throw UsageError("--listen must look like HOST:PORT, got \"" + listen + "\"");
        host = listen.substr(1, close - 1);
        port = listen.substr(close + 2);
    } else if (const auto colon = listen.rfind(':'); colon != std::string::npos) {
        if (colon > 0)
            host = listen.substr(0, colon);
        port = listen.substr(colon + 1);
    }
    char* end = nullptr;
    const long value = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || value < 0 || value > 65535 || host.empty())
        throw UsageError("--listen must look like HOST:PORT with a port from 0 to 65535, got \"" + listen +
                         "\"");
    options.host = host;
    options.port = static_cast<int>(value);
}

const std::vector<std::string> kServeValues = {"db",
                                               "listen",
                                               "cert",
                                               "key",
                                               "outbox",
                                               "public-url",
                                               "responder",
                                               "upstream",
                                               "model",
                                               "daily-limit",
                                               "trusted-proxy",
                                               "max-connections",
                                               "upstream-timeout",
                                               "max-connections-per-address",
                                               "allowed-hosts",
                                               "storage-quota"};
const std::vector<std::string> kServeFlags = {"open-signup"};

struct ServeSetup {
    ServerOptions options;
    std::unique_ptr<Responder> responder;
};

// The value of --name as a whole number from `least` to `most`, or a usage error that says
// what it must be.
int wholeNumber(const Args& args, const std::string& name, long least, long most, const std::string& what)
{
    const std::string v = args.value(name);
    char* end = nullptr;
    const long n = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || n < least || n > most)
        throw UsageError("--" + name + " must be " + what + ", got \"" + v + "\"");
    return static_cast<int>(n);
}

// The entries of a comma-separated option; empty when it is not given.
std::vector<std::string> commaList(const Args& args, const std::string& name)
{
    std::vector<std::string> out;
    const std::string list = args.value(name);
    for (std::size_t pos = 0, comma = 0; pos < list.size(); pos = comma + 1) {
        comma = list.find(',', pos);
        if (comma == std::string::npos)
            comma = list.size();
        if (comma > pos)
            out.push_back(list.substr(pos, comma - pos));
    }
    return out;
}

ServeSetup serveSetup(const Args& args)
{
    ServeSetup s;
    if (args.has("listen"))
        parseListen(args.value("listen"), s.options);
    s.options.certPath = args.value("cert");
    s.options.keyPath = args.value("key");
    if (s.options.certPath.empty() != s.options.keyPath.empty())
        throw UsageError("--cert and --key go together");
    s.options.outboxDir = args.value("outbox");
    s.options.publicUrl = args.value("public-url");
    if (!s.options.publicUrl.empty() && s.options.publicUrl.rfind("http://", 0) != 0 &&
        s.options.publicUrl.rfind("https://", 0) != 0)
        throw UsageError("--public-url must start with http:// or https://");
    s.options.openSignup = args.flags.count("open-signup") > 0;
    s.options.trustedProxies = commaList(args, "trusted-proxy");
    s.options.allowedHosts = commaList(args, "allowed-hosts");
    if (args.has("storage-quota"))
        s.options.storageQuota = static_cast<std::int64_t>(wholeNumber(args, "storage-quota", 1, 1000000,
                                                                       "a whole number of megabytes")) *
            1024 * 1024;
    if (args.has("daily-limit"))
        s.options.dailyLimit =
            wholeNumber(args, "daily-limit", 0, 1000000000, "a whole number of asks (0 for no limit)");
    if (args.has("max-connections"))
        s.options.maxConnections =
            wholeNumber(args, "max-connections", 1, 1000000, "a whole number from 1 to 1000000");
    if (args.has("max-connections-per-address"))
        s.options.maxConnectionsPerAddress =
            wholeNumber(args, "max-connections-per-address", 1, 1000000, "a whole number from 1 to 1000000");
    const std::string responder = args.value("responder", "echo");
    if (responder == "echo") {
        if (args.has("upstream") || args.has("model") || args.has("upstream-timeout"))
            throw UsageError("--upstream, --model and --upstream-timeout need --responder openai");
        s.responder = std::make_unique<EchoResponder>();
    } else if (responder == "openai") {
        const std::string upstream = args.value("upstream");
        if (const std::string problem = OpenAiResponder::checkUrl(upstream); !problem.empty())
            throw UsageError(problem);
        if (args.value("model").empty())
            throw UsageError("--model NAME is required with --responder openai");
        http::ClientTimeouts timeouts;
        if (args.has("upstream-timeout"))
            timeouts.read = std::chrono::seconds(
                wholeNumber(args, "upstream-timeout", 1, 86400, "a whole number of seconds from 1 to 86400"));
        const char* key = std::getenv("TOLVANE_UPSTREAM_KEY");
        s.responder =
            std::make_unique<OpenAiResponder>(upstream, args.value("model"), key ? key : "", timeouts);
    } else {
        throw UsageError("--responder must be echo or openai, got \"" + responder + "\"");
    }
    return s;
}

// Serves until SIGINT or SIGTERM; stopSignals are taken by one thread with sigwait so the
// server stops cleanly instead of dying mid-write.
int serve(Store& store, ServeSetup& setup, const std::function<void(const std::string& url)>& banner)
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    ApiServer server(store, *setup.responder, setup.options);
    if (const auto bound = server.bind(); !bound) {
        std::fprintf(stderr, "tolvane-server: %s\n", bound.reason().c_str());
        return 1;
    }
    if (!isLoopbackHost(setup.options.host) && setup.options.certPath.empty())
        std::fprintf(stderr,
                     "tolvane-server: warning: serving plain HTTP on %s; passwords and tokens cross the "
                     "network unencrypted. Use --cert and --key, or a TLS proxy.\n",
                     setup.options.host.c_str());
    if ((setup.options.host == "0.0.0.0" || setup.options.host == "::") && setup.options.publicUrl.empty())
        std::fprintf(stderr,
                     "tolvane-server: warning: pairing links will name %s, which other machines cannot "
                     "reach; pass --public-url with the address clients use.\n",
                     setup.options.host.c_str());
    const std::string url = (setup.options.certPath.empty() ? "http://" : "https://") +
        (setup.options.host.find(':') != std::string::npos ? "[" + setup.options.host + "]"
                                                           : setup.options.host) +
        ":" + std::to_string(server.port());
    std::printf("tolvane-server listening on %s\n", url.c_str());
    if (banner)
        banner(url);
    std::fflush(stdout);

    std::mutex mutex;
    std::condition_variable finishedChanged;
    bool finished = false;
    std::thread waiter([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        server.stop();
        // Idle keep-alive connections and long answers would hold the exit for their
        // time-outs; every commit is already on disk, so after a grace period just leave.
        std::unique_lock lock(mutex);
        if (!finishedChanged.wait_for(lock, kShutdownGrace, [&] { return finished; })) {
            std::fprintf(stderr, "tolvane-server: stopped with connections still open\n");
            std::fflush(stdout);
            std::_Exit(0);
        }
    });
    server.run();
    {
        std::lock_guard lock(mutex);
        finished = true;
    }
    finishedChanged.notify_all();
    // Wake the waiter if the listener ended on its own.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    std::fprintf(stderr, "tolvane-server: stopped\n");
    return 0;
}

int cmdServe(int argc, char** argv)
{
    const Args args = parseArgs(argc, argv, 2, kServeValues, kServeFlags);
    if (!args.positional.empty())
        throw UsageError("unexpected argument \"" + args.positional.front() + "\"");
    const std::string db = requireDb(args);
    ServeSetup setup = serveSetup(args);
    const auto store = openStore(db);
    return serve(*store, setup, {});
}

std::string readPassword()
{
    std::string password;
    if (isatty(STDIN_FILENO)) {
        std::fprintf(stderr, "Password: ");
        termios old{};
        tcgetattr(STDIN_FILENO, &old);
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
        std::getline(std::cin, password);
        tcsetattr(STDIN_FILENO, TCSANOW, &old);
        std::fprintf(stderr, "\n");
    } else {
        std::getline(std::cin, password);
    }
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    return password;
}

int cmdUser(int argc, char** argv)
{
    if (argc < 3 || std::string(argv[2]) != "add")
        throw UsageError("the user command is: user add --db FILE EMAIL [--plan P] [--role R]");
    const Args args = parseArgs(argc, argv, 3, {"db", "plan", "role"}, {});
    const std::string db = requireDb(args);
    if (args.positional.size() != 1)
        throw UsageError("user add takes exactly one e-mail address");
    const std::string email = args.positional.front();
    if (!isValidEmail(email)) {
        std::fprintf(stderr, "tolvane-server: \"%s\" is not a valid e-mail address\n", email.c_str());
        return 1;
    }
    const std::string plan = args.value("plan", "free");
    const std::string role = args.value("role", "user");
    if (plan.empty() || role.empty())
        throw UsageError("--plan and --role cannot be empty");
    const std::string password = readPassword();
    if (password.empty()) {
        std::fprintf(stderr, "tolvane-server: no password on standard input; the account was not added\n");
        return 1;
    }
    const auto store = openStore(db);
    if (!store->addUser(email, hashPassword(password), plan, role)) {
        std::fprintf(stderr, "tolvane-server: an account for %s already exists\n", email.c_str());
        return 1;
    }
    std::printf("added %s (plan %s, role %s)\n", email.c_str(), plan.c_str(), role.c_str());
    return 0;
}

int cmdInvite(int argc, char** argv)
{
    const Args args = parseArgs(argc, argv, 2, {"db"}, {});
    if (!args.positional.empty())
        throw UsageError("unexpected argument \"" + args.positional.front() + "\"");
    const auto store = openStore(requireDb(args));
    std::printf("%s\n", store->addInvite().c_str());
    return 0;
}

bool writePrivateFile(const std::string& path, const std::string& content)
{
    const std::string temp = path + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    if (::close(fd) != 0 || !ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string shellQuote(const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Creates the missing folders above `path` (mode 0700: they will hold the database); an
// empty string, or why not.
std::string makeParentFolders(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return {};
    const std::string folder = path.substr(0, slash);
    for (std::size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
        const std::string prefix = folder.substr(0, at);
        if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            return "cannot create the folder " + prefix + ": " + std::strerror(errno);
        if (at == std::string::npos)
            break;
    }
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return folder + " is not a folder";
    return {};
}

// The demo account's password lives in a file beside the database (mode 0600), so it is
// never shown on the terminal; TOLVANE_DEMO_PASSWORD sets it instead.
int cmdDemo(int argc, char** argv)
{
    const Args args = parseArgs(argc, argv, 2, kServeValues, kServeFlags);
    if (!args.positional.empty())
        throw UsageError("unexpected argument \"" + args.positional.front() + "\"");
    const std::string db = requireDb(args);
    ServeSetup setup = serveSetup(args);
    // Beside an SQLite file; for a database server, in the current folder.
    const std::string base = DatabaseLocation::parse(db).backend == Backend::Sqlite ? db : "tolvane-demo";
    if (setup.options.outboxDir.empty())
        setup.options.outboxDir = base + ".outbox";
    if (DatabaseLocation::parse(db).backend == Backend::Sqlite) {
        if (const std::string problem = makeParentFolders(db); !problem.empty()) {
            std::fprintf(stderr, "tolvane-server: %s\n", problem.c_str());
            return 1;
        }
    }
    const auto storePtr = openStore(db);
    Store& store = *storePtr;

    const std::string passwordFile = base + ".demo-password";
    const char* fromEnv = std::getenv("TOLVANE_DEMO_PASSWORD");
    std::string password = fromEnv && *fromEnv ? fromEnv : readFile(passwordFile);
    const bool fresh = password.empty();
    if (fresh)
        password = randomCode("abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789", 20);
    if (!writePrivateFile(passwordFile, password)) {
        std::fprintf(stderr, "tolvane-server: cannot write %s\n", passwordFile.c_str());
        return 1;
    }
    if (auto user = store.userByEmail(kDemoEmail)) {
        if (fresh || fromEnv)
            store.setPassword(user->id, hashPassword(password));
    } else {
        store.addUser(kDemoEmail, hashPassword(password), "free", "user");
    }

    return serve(store, setup, [&](const std::string& url) {
        std::printf("\nDemo account: %s (password in %s)\n"
                    "Sign in and ask from another terminal:\n"
                    "  VORNIK_PASSWORD=\"$(cat %s)\" tolvane --signin %s %s\n"
                    "  tolvane --ask \"Write a haiku about the sea\"\n"
                    "Account pages: %s/app\n"
                    "Stop the server with Ctrl+C.\n",
                    kDemoEmail, passwordFile.c_str(), shellQuote(passwordFile).c_str(), url.c_str(),
                    kDemoEmail, url.c_str());
    });
}

int cmdMigrate(int argc, char** argv)
{
    const Args args = parseArgs(argc, argv, 2, {"from", "to"}, {});
    if (!args.positional.empty())
        throw UsageError("unexpected argument \"" + args.positional.front() + "\"");
    const std::string from = args.value("from");
    const std::string to = args.value("to");
    if (from.empty() || to.empty())
        throw UsageError("migrate needs --from FILE and --to URI");
    if (DatabaseLocation::parse(from).backend != Backend::Sqlite)
        throw UsageError("--from must be an SQLite file");
    if (DatabaseLocation::parse(to).backend != Backend::Postgres)
        throw UsageError("--to must be a postgresql:// URI");
    const CopyReport report = copyStore(from, to, [](const std::string& table, std::int64_t rows) {
        std::fprintf(stderr, "copying %s: %lld rows\n", table.c_str(), static_cast<long long>(rows));
    });
    for (const auto& t : report.tables)
        std::printf("%-16s %lld rows\n", t.table.c_str(), static_cast<long long>(t.rows));
    std::printf("copied %s to %s; every table's row count matches\n", from.c_str(),
                DatabaseLocation::parse(to).display().c_str());
    return 0;
}

} // namespace

// The help of `command` when --help (or -h) is among its arguments, else nullptr.
const char* commandHelp(const std::string& command, int argc, char** argv)
{
    bool asked = false;
    for (int i = 2; i < argc; ++i)
        asked = asked || std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0;
    if (!asked)
        return nullptr;
    if (command == "serve")
        return kServeHelp.c_str();
    if (command == "demo")
        return kDemoHelp.c_str();
    if (command == "user")
        return kUserHelp;
    if (command == "invite")
        return kInviteHelp;
    if (command == "migrate")
        return kMigrateHelp;
    return nullptr;
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == "--version") {
        std::printf("tolvane-server %s\n", TOLVANE_VERSION);
        return 0;
    }
    if (const char* help = commandHelp(command, argc, argv)) {
        std::fputs(help, stdout);
        return 0;
    }
    if (!initCrypto()) {
        std::fprintf(stderr, "tolvane-server: libsodium failed to initialise\n");
        return 1;
    }
    try {
        if (command == "serve")
            return cmdServe(argc, argv);
        if (command == "user")
            return cmdUser(argc, argv);
        if (command == "invite")
            return cmdInvite(argc, argv);
        if (command == "demo")
            return cmdDemo(argc, argv);
        if (command == "migrate")
            return cmdMigrate(argc, argv);
        throw UsageError("unknown command \"" + command + "\"");
    } catch (const UsageError& e) {
        std::fprintf(stderr, "tolvane-server: %s\n%s", e.what(), kUsage);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tolvane-server: %s\n", e.what());
        return 1;
    }
}
