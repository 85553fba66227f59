// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/focus_context.h"
#include "desktop/speech_model_store.h"

#include <QObject>

#include <memory>

class QSettings;

// The user's auto-insert preference and the process-wide notice of its changes.
//
// The value lives in the user settings under the key "autoInsert" and outlives the
// process; an absent key reads as false. Every writer (the panel's checkbox, the home
// window, the tray menu) goes through setAutoInsert(), which announces the change on
// the one process-wide Preferences object; observers connect to its didChange()
// signal. All of it is meant for the main thread.
class Preferences : public QObject {
    Q_OBJECT

public:
    // Name of the notification, for code that needs to show or match it by name.
    static constexpr const char* kDidChangeName = "VornikPreferencesDidChange";
    // Settings key of the preference.
    static constexpr const char* kAutoInsertKey = "autoInsert";

    // The process-wide notifier. Created on first use and bound to the application's
    // main thread, so queued observers are called there.
    static Preferences* instance();

    static bool autoInsert();
    // Stores the value and, when it differs from the stored one, posts didChange().
    static void setAutoInsert(bool on);
    // Posts didChange() without writing, for writers that store the value themselves.
    static void postDidChange();

    // Dictation's model, model folder and language (section "speech": keys model, folder,
    // language); absent keys read as the defaults of SpeechSettings.
    static SpeechSettings speechSettings();
    // Stores them and, when they differ from the stored ones, emits speechChanged().
    static void setSpeechSettings(const SpeechSettings& settings);

    // Per-application capture rules: [Privacy] noContextApps and noCaptureApps, each a
    // comma-separated list of application names as the panel shows them.
    static constexpr const char* kNoContextAppsKey = "Privacy/noContextApps";
    static constexpr const char* kNoCaptureAppsKey = "Privacy/noCaptureApps";
    static CaptureRules captureRules();
    // Stores the rules (names trimmed, blanks and repeats dropped). The session reads them
    // at each activation.
    static void setCaptureRules(const CaptureRules& rules);

    // Whether requests are kept for Up and Down ([History] enabled, true when absent).
    static constexpr const char* kHistoryEnabledKey = "History/enabled";
    static bool historyEnabled();
    // Turning it off also forgets what was kept.
    static void setHistoryEnabled(bool on);
    // The request history's file, beside the settings file.
    static QString historyPath();

    // The user settings file every setting of the application lives in (INI under the
    // XDG config directory), whatever names the running program has set.
    static std::unique_ptr<QSettings> settings();

signals:
    void didChange();
    void speechChanged();

private:
    Preferences();
};
