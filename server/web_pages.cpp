// SPDX-License-Identifier: MIT
#include "server/web_pages.h"

#include <ctime>

namespace tolvane::server::web {

namespace {

constexpr const char* kStyle = R"css(
:root { color-scheme: light dark; --accent: #5b5bd6; --muted: #6b7280; --line: #e5e7eb; --card: #ffffff; --bg: #f6f7fb; }
@media (prefers-color-scheme: dark) { :root { --line: #2f3340; --card: #1c1f27; --bg: #12141a; --muted: #9ca3af; } }
* { box-sizing: border-box; }
body { margin: 0; font: 15px/1.5 system-ui, -apple-system, "Segoe UI", "DejaVu Sans", sans-serif; background: var(--bg); }
header { display: flex; align-items: center; gap: 24px; padding: 14px 32px; background: var(--card); border-bottom: 1px solid var(--line); }
header .brand { font-weight: 700; font-size: 18px; display: flex; align-items: center; gap: 8px; }
header .mark { width: 22px; height: 22px; border-radius: 7px; background: linear-gradient(135deg, #7c7cf0, #4338ca); }
header nav a { margin-right: 16px; color: inherit; text-decoration: none; padding: 4px 0; border-bottom: 2px solid transparent; }
header nav a:hover { border-color: var(--accent); }
header form { margin-left: auto; }
main { max-width: 860px; margin: 28px auto; padding: 0 24px; }
section.card { background: var(--card); border: 1px solid var(--line); border-radius: 12px; padding: 20px 24px; margin-bottom: 20px; }
h1 { font-size: 22px; margin: 0 0 18px; }
h2 { font-size: 16px; margin: 0 0 12px; }
dl { display: grid; grid-template-columns: 140px 1fr; gap: 6px 12px; margin: 0; }
dt { color: var(--muted); }
dd { margin: 0; }
table { width: 100%; border-collapse: collapse; }
th, td { text-align: left; padding: 8px 6px; border-top: 1px solid var(--line); vertical-align: top; }
th { color: var(--muted); font-weight: 500; border-top: none; }
button, input[type=submit] { font: inherit; border-radius: 8px; border: 1px solid var(--accent); background: var(--accent); color: #fff; padding: 6px 14px; cursor: pointer; }
button.outline { background: transparent; color: var(--accent); }
input[type=text], input[type=email], input[type=password], input[type=search] { font: inherit; padding: 7px 10px; border: 1px solid var(--line); border-radius: 8px; width: 100%; background: transparent; color: inherit; }
.muted { color: var(--muted); }
.error { color: #b91c1c; margin: 0 0 12px; }
.notice { color: #047857; margin: 0 0 12px; }
.badge { display: inline-block; padding: 1px 8px; border-radius: 999px; background: #eef2ff; color: #3730a3; font-size: 13px; }
.ask { border-top: 1px solid var(--line); padding: 12px 0; }
.ask:first-of-type { border-top: none; }
.ask .q { font-weight: 600; }
.ask .a { white-space: pre-wrap; margin-top: 4px; }
.ask .meta { color: var(--muted); font-size: 13px; }
.search { display: flex; gap: 8px; margin-bottom: 12px; }
.login { max-width: 380px; margin: 80px auto; }
.login label { display: block; margin: 12px 0 4px; }
.login input[type=submit] { margin-top: 18px; width: 100%; padding: 9px; }
#history:not(:target) { display: none; }
#history:target ~ #account { display: none; }
)css";

std::string page(const std::string& title, const std::string& body)
{
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>" +
        escape(title) + "</title><style>" + kStyle + "</style></head><body>" + body + "</body></html>\n";
}

std::string formatTime(std::int64_t t)
{
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm local{};
    localtime_r(&tt, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
    return buf;
}

std::string csrfField(const std::string& csrf)
{
    return "<input type=\"hidden\" name=\"csrf\" value=\"" + escape(csrf) + "\">";
}

} // namespace

std::string escape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

std::string loginPage(const std::string& error, const std::string& email, const std::string& csrf)
{
    std::string body = "<main class=\"login\"><section class=\"card\"><h1>Sign in to Tolvane</h1>";
    if (!error.empty())
        body += "<p class=\"error\" role=\"alert\">" + escape(error) + "</p>";
    body += "<form method=\"post\" action=\"login\">" + csrfField(csrf) +
        "<label for=\"email\">E-mail</label>"
        "<input type=\"email\" id=\"email\" name=\"email\" autocomplete=\"username\" required value=\"" +
        escape(email) +
        "\">"
        "<label for=\"password\">Password</label>"
        "<input type=\"password\" id=\"password\" name=\"password\" autocomplete=\"current-password\" "
        "required>"
        "<input type=\"submit\" value=\"Sign in\"></form></section></main>";
    return page("Sign in - Tolvane", body);
}

std::string accountPage(const AccountView& v)
{
    std::string body = "<header><span class=\"brand\"><span class=\"mark\"></span>Tolvane</span>"
                       "<nav><a href=\"app\">Account</a><a href=\"app#history\">History</a></nav>"
                       "<form method=\"post\" action=\"logout\">" +
        csrfField(v.csrf) +
        "<button class=\"outline\" type=\"submit\">Sign out</button></form></header><main>";
    if (!v.notice.empty())
        body += "<p class=\"notice\" role=\"status\">" + escape(v.notice) + "</p>";

    // History first in the document so that #history:target can hide the account view after it.
    body +=
        "<div id=\"history\"><h1>History</h1><section class=\"card\">"
        "<form class=\"search\" method=\"get\" action=\"app#history\">"
        "<input type=\"search\" name=\"q\" placeholder=\"Search your asks\" aria-label=\"Search\" value=\"" +
        escape(v.search) + "\"><button type=\"submit\">Search</button></form>";
    if (v.history.empty()) {
        body += v.search.empty()
            ? "<p class=\"muted\">No asks yet. Press Alt+Space in any application to ask.</p>"
            : "<p class=\"muted\">No asks match \"" + escape(v.search) + "\".</p>";
    }
    for (const AskRecord& a : v.history) {
        body += "<div class=\"ask\"><div class=\"q\">" + escape(a.request) + "</div><div class=\"a\">" +
            escape(a.answer) + "</div><div class=\"meta\">" + formatTime(a.created);
        if (!a.app.empty())
            body += " · " + escape(a.app);
        if (!a.route.empty())
            body += " · " + escape(a.route);
        body += " · " + std::to_string(a.durationMs) + " ms</div></div>";
    }
    body += "</section></div>";

    body += "<div id=\"account\"><h1>Account</h1><section class=\"card\"><h2>Profile</h2><dl>"
            "<dt>E-mail</dt><dd>" +
        escape(v.user.email) + "</dd><dt>Plan</dt><dd><span class=\"badge\">" + escape(v.user.plan) +
        "</span></dd><dt>Role</dt><dd>" + escape(v.user.role) + "</dd><dt>Asks today</dt><dd>" +
        std::to_string(v.asksToday) +
        (v.dailyLimit > 0 ? " of " + std::to_string(v.dailyLimit) + " (resets at midnight)" : std::string()) +
        "</dd></dl></section>";

    body += "<section class=\"card\"><h2>Devices</h2>";
    if (v.devices.empty()) {
        body +=
            "<p class=\"muted\">No devices are signed in. Run <code>tolvane --signin</code> or pair a phone "
            "to add one.</p>";
    } else {
        body += "<table><tr><th>Name</th><th>Platform</th><th>Signed in</th><th>Last seen</th><th></th></tr>";
        for (const Device& d : v.devices) {
            body += "<tr><td>" + escape(d.name) + "</td><td>" + escape(d.platform) + "</td><td>" +
                formatTime(d.created) + "</td><td>" + formatTime(d.lastSeen) +
                "</td><td><form method=\"post\" action=\"app/devices/" + std::to_string(d.id) + "/revoke\">" +
                csrfField(v.csrf) +
                "<button class=\"outline\" type=\"submit\">Revoke</button></form></td></tr>";
        }
        body += "</table>";
    }
    body += "</section></div></main>";
    return page("Tolvane account", body);
}

std::string pairPage(const std::string& code)
{
    std::string body = "<main class=\"login\"><section class=\"card\"><h1>Pair with Tolvane</h1>";
    if (code.empty()) {
        body += "<p>This pairing link carries no code.</p>";
    } else {
        body += "<p>Open Tolvane on the device you are adding, choose to sign in with a pairing code, and "
                "enter:</p>"
                "<p style=\"font: 600 28px/1.2 monospace; letter-spacing: 4px\">" +
            escape(code) +
            "</p><p class=\"muted\">The code works once and expires 10 minutes after it was made.</p>";
    }
    body += "</section></main>";
    return page("Pair - Tolvane", body);
}

std::string messagePage(const std::string& title, const std::string& message)
{
    return page(title + " - Tolvane",
                "<main class=\"login\"><section class=\"card\"><h1>" + escape(title) + "</h1><p>" +
                    escape(message) + "</p><p><a href=\"app\">Back to your account</a></p></section></main>");
}

} // namespace tolvane::server::web
