// SPDX-License-Identifier: MIT
#pragma once

#include "config/agent_config.h"
#include "desktop/accessibility.h"
#include "desktop/dictation.h"
#include "desktop/speech_model_store.h"
#include "service/auth_client.h"
#include "windows/hot_key_setting.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class AskStream;

// Status and self-test model of the home window: whether account and server, the hot
// key, accessibility and voice input are in order, plus the "Try it" request. Every
// change of a field emits changed(); the view redraws from the fields.
//
// The application owns one for the life of the process:
//     HomeModel home({desktop.accessibility,
//                     [](auto done) { requestSpeechPermissions(std::move(done)); }});
//     home.setHotKeyOK(hotKey->isRegistered());
// All of it is for the main thread; requests run in the background and their results
// are applied on the main thread.
class HomeModel : public QObject {
    Q_OBJECT
public:
    // What the model asks of the desktop. Either part may be empty: no accessibility
    // service reads as "not trusted", no voice probe as "no microphone, no recogniser".
    struct Desktop {
        std::shared_ptr<Accessibility> accessibility;
        // Probes the microphone and the recogniser; calls back later on the main thread.
        std::function<void(std::function<void(Dictation::Permissions)>)> voicePermissions;
        // The accessibility row's action while accessibility works but the desktop keeps
        // us from typing (asks the desktop again); see Reach.
        std::function<void()> reachAction = {};
        // The downloadable speech models, and whether the Whisper backend is installed;
        // without a store the dictation section offers no models.
        std::shared_ptr<SpeechModelStore> speechModels = {};
        bool whisperInstalled = false;
    };

    // The speech model download under way, or the last one's failure.
    struct SpeechDownload {
        QString model; // the model being fetched; empty when none
        qint64 received = 0;
        qint64 total = 0;
        QString error; // why the last download failed; empty after success or a new start
        bool operator==(const SpeechDownload&) const = default;
    };

    // What this desktop lets us do with other windows beyond reading them (typing the
    // answer in, copying a selection), for the accessibility row: empty where all works.
    struct Reach {
        QString detail;
        QString actionTitle; // a button that asks the desktop again, if any
        bool operator==(const Reach&) const = default;
    };

    // The hot-key row's words for this desktop: `detail` replaces the row's usual detail,
    // `setup` (lines to add to the desktop's configuration, say) follows the hint.
    struct HotKeyHelp {
        QString detail;
        QString setup;
        QString actionTitle; // a button in the row for the desktop's own binding, if any
        // The combination that opens the panel on this desktop when it is not the
        // setting's (GNOME's own shortcut); the window's texts name it instead.
        std::optional<HotKeyCombination> keys = {};
        bool holdToTalk = true; // false: the desktop reports no release (GNOME's shortcuts)
        bool bound = true;      // false: nothing opens the panel yet
        bool changeable = true; // false: the desktop keeps the keys, "Change…" would not reach it
        bool operator==(const HotKeyHelp&) const = default;
    };

    static constexpr const char* kChecking = "Checking…";
    static constexpr const char* kNotSignedIn = "Not signed in";
    static constexpr const char* kSignedOutOnServer = "Signed out on the server. Sign in again.";
    static constexpr const char* kUnauthorized = "unauthorized";
    static constexpr const char* kWarning = "\u26A0\uFE0F ";

    HomeModel();
    explicit HomeModel(Desktop desktop, QObject* parent = nullptr);
    ~HomeModel() override;

    const std::optional<AgentConfig>& config() const { return m_config; }
    const QString& server() const { return m_server; }
    bool serverOK() const { return m_serverOK; }
    bool accessibility() const { return m_accessibility; }
    bool microphone() const { return m_microphone; }
    bool speech() const { return m_speech; }
    // Which recogniser and model listen (empty when the probe does not say).
    const QString& recognizer() const { return m_recognizer; }
    bool hotKeyOK() const { return m_hotKeyOK; }
    const HotKeyHelp& hotKeyHelp() const { return m_hotKeyHelp; }
    const Reach& reach() const { return m_reach; }
    const QString& testInput() const { return m_testInput; }
    const QString& testOutput() const { return m_testOutput; }
    bool testing() const { return m_testing; }
    const std::optional<AuthClient::User>& account() const { return m_account; }
    const SpeechSettings& speechSettings() const { return m_speechSettings; }
    const SpeechDownload& speechDownload() const { return m_speechDownload; }
    const SpeechModelStore* speechModels() const { return m_desktop.speechModels.get(); }
    // Which engine answers a hold now, and why.
    SpeechEngineChoice speechChoice() const;

    void setHotKeyOK(bool ok);
    void setHotKeyHelp(HotKeyHelp help);
    void setReach(Reach reach);
    void setTestInput(const QString& text);

    // Re-reads the configuration and the permissions and starts the account check.
    // Returns at once; the check ends later. Until then the account text stays as it
    // was; overlapping checks each write their outcome, the last to finish wins.
    void refresh();

    // Sends testInput (as typed) as a test request and streams the answer into
    // testOutput. Does nothing without a configuration or with an empty input.
    void runTest();

    // The accessibility row's action: asks for trust (turning the accessibility bus on
    // where the desktop lets us) and opens the desktop's accessibility settings; with
    // trust, the reach action when the row offers one. The row follows at the next
    // refresh().
    void grantAccessibility();
    // The voice row's action: probes microphone and recogniser, then refresh().
    void allowVoice();

    // The dictation section's actions; each setting is stored at once and answers the next
    // hold. Choosing a model leaves a folder of the user's.
    void chooseSpeechModel(const QString& name);
    // Fetches the chosen model; progress and the outcome follow in speechDownload().
    void downloadSpeechModel();
    // Ends the download silently; what arrived is kept for the next start.
    void cancelSpeechDownload();
    // A folder of the user's, used as it is; empty: the downloaded models again.
    void chooseSpeechFolder(const QString& folder);
    void setSpeechLanguage(const QString& language);

    // The account row's text after a successful check: "e-mail · Plan".
    static QString accountText(const AuthClient::User& user);
    // The account row's text after a failed check.
    static QString failureText(const AuthClient::Error& error);

signals:
    void changed();

private:
    void readPermissions();
    void applyEvent(const struct AskEvent& event);
    void endTest(std::optional<QString> error);
    void connectSpeechModels();
    void storeSpeechSettings(SpeechSettings settings);

    Desktop m_desktop;
    std::optional<AgentConfig> m_config;
    QString m_server = QString::fromUtf8(kChecking);
    bool m_serverOK = false;
    bool m_accessibility = false;
    bool m_microphone = false;
    bool m_speech = false;
    QString m_recognizer;
    bool m_hotKeyOK = true;
    HotKeyHelp m_hotKeyHelp;
    Reach m_reach;
    QString m_testInput;
    QString m_testOutput;
    bool m_testing = false;
    std::optional<AuthClient::User> m_account;

    SpeechSettings m_speechSettings;
    SpeechDownload m_speechDownload;

    std::unique_ptr<AskStream> m_test;
    quint64 m_voiceGeneration = 0;
};
