// SPDX-License-Identifier: MIT
#pragma once

// Command-line arguments that start Firefox or Chromium on a fresh profile of their own,
// quietly (no first-run pages, no network chatter) and with the accessibility tree on,
// for tests and benchmarks that drive a real browser. Shared by both.

#include <QFile>
#include <QStringList>

#include <unistd.h>

namespace BrowserArgs {

// Arguments before the page's URL; writes Firefox's preferences into `profile` (an
// existing, empty folder). False when those preferences cannot be written.
inline bool forProfile(const QString& program, const QString& profile, QStringList& args)
{
    if (program == QLatin1String("chromium")) {
        args = {QStringLiteral("--disable-gpu"),
                QStringLiteral("--no-first-run"),
                QStringLiteral("--disable-background-networking"),
                QStringLiteral("--disable-component-update"),
                QStringLiteral("--disable-sync"),
                QStringLiteral("--force-renderer-accessibility"),
                QStringLiteral("--user-data-dir=") + profile};
        // The sandbox refuses to run as root, and only then is it left out.
        if (::geteuid() == 0)
            args.prepend(QStringLiteral("--no-sandbox"));
        return true;
    }
    // A fresh profile opens welcome and privacy pages in front of ours otherwise.
    QFile prefs(profile + QStringLiteral("/user.js"));
    if (!prefs.open(QIODevice::WriteOnly))
        return false;
    prefs.write("user_pref(\"browser.aboutwelcome.enabled\", false);\n"
                "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
                "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                "user_pref(\"datareporting.policy.firstRunURL\", \"\");\n"
                "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
                "user_pref(\"startup.homepage_welcome_url\", \"\");\n");
    args = {QStringLiteral("--no-remote"), QStringLiteral("--profile"), profile};
    return true;
}

} // namespace BrowserArgs
