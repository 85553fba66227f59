// SPDX-License-Identifier: MIT
#pragma once

#include "ui/button_styles.h"
#include "windows/hot_key_setting.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <array>
#include <functional>

class HomeModel;
class PrivacySection;
class QuickActionsSection;
class QHBoxLayout;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QVBoxLayout;

// The on/off switch of the home window, tinted with Theme::primary when on.
class ThemeSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ThemeSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The "Change…" button of the hot-key row. Clicked, it waits for the next key
// combination; a usable one is stored with HotKeySetting::set(), Escape or leaving the
// window gives up. Emits rejected() for a combination that cannot serve as hot key.
class HotKeyRecorder : public StyledButton {
    Q_OBJECT
public:
    static constexpr const char* kIdleText = "Change…";
    static constexpr const char* kRecordingText = "Press keys…";

    explicit HotKeyRecorder(QWidget* parent = nullptr);
    bool isRecording() const { return m_recording; }
    void startRecording();
    void stopRecording();

signals:
    void recorded(const HotKeyCombination& combination);
    void rejected();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    bool m_recording = false;
};

// Content of the home window: the status rows of a HomeModel, the auto-insert switch,
// the "Try it" request and the account actions. It redraws on every change of the model.
//
//     auto* view = new HomeView(&home, {.onPair = ..., .onAsk = ..., .onSettings = ...,
//                                       .onSignIn = ..., .onSignOut = ...});
// The model must outlive the view. Every callback may be empty; onQuit defaults to
// quitting the application. refresh() runs each time the view is shown.
class HomeView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 520;
    static constexpr int kInset = 22;
    static constexpr int kSectionSpacing = 18;
    static constexpr const char* kAutostartDetail = "Open Tolvane in the tray when you log in.";
    // The same where no tray shows (GNOME): Tolvane waits for its shortcut.
    static constexpr const char* kAutostartDetailWithoutTray =
        "Start Tolvane in the background when you log in, ready for its shortcut.";
    static QString autostartDetail(bool trayAvailable);

    struct Callbacks {
        std::function<void()> onPair = {};
        std::function<void()> onAsk = {};
        std::function<void()> onSettings = {};
        std::function<void()> onSignIn = {};
        std::function<void()> onSignOut = {};
        std::function<void()> onQuit = {};
        // The hot-key row's desktop action ("Add shortcut…" on GNOME).
        std::function<void()> onHotKeyAction = {};
    };

    // One status row as shown.
    struct Row {
        bool ok = false;
        QString title;
        QString detail;
        QString actionTitle;  // empty: no button
        bool neutral = false; // neither ok nor a problem: not offered on this desktop
        friend bool operator==(const Row&, const Row&) = default;
    };

    // The dictation section: the engine that answers, the models, a download, the folder
    // and the language.
    struct Speech {
        QString engine;      // which engine answers, and why
        QStringList models;  // "Whisper base · 295 MB", "… · on this computer"
        int modelIndex = -1; // the chosen one; -1 when a folder of the user's is used
        bool modelsEnabled = false;
        QString actionTitle; // "Download", "Cancel" or empty (the model is present)
        bool progressShown = false;
        int percent = 0;
        QString progressText; // "12.3 MB of 155.4 MB (8 %)"
        QString error;        // the last download's failure
        QString folder;       // "Model folder: …" while a folder of the user's is used
        QString folderActionTitle;
        QStringList languages;
        int languageIndex = 0;
        friend bool operator==(const Speech&, const Speech&) = default;
    };
    static Speech speech(const HomeModel& model);
    // The languages offered for dictation: code ("en", "auto", ...) and name.
    static QList<std::pair<QString, QString>> speechLanguages();

    // Everything the view shows that follows the model.
    struct Display {
        std::array<Row, 4> rows; // account, hot key, accessibility, voice
        QString askTitle;        // "Ask" or "…"
        bool askEnabled = false;
        bool outputShown = false;
        bool addPhoneEnabled = false;
        bool signOutShown = false;
        QString panelButtonTitle;     // "Open AI panel (Alt+Space)"
        QString hint;                 // the key hint under the test field
        bool hotKeyChangeable = true; // the hot-key row offers "Change…"
        Speech speech;
    };
    static Display display(const HomeModel& model, const HotKeyCombination& keys);

    // "Hold Alt+Space and speak" when microphone and recogniser are there, else
    // "Needed for voice requests".
    static QString voiceDetail(const HomeModel& model, const HotKeyCombination& keys);

    HomeView(HomeModel* model, Callbacks callbacks, QWidget* parent = nullptr);
    ~HomeView() override;

    const Display& current() const { return m_display; }
    QuickActionsSection* quickActionsSection() const { return m_quickActions; }
    PrivacySection* privacySection() const { return m_privacy; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildHeader(QVBoxLayout* column);
    void buildStatusRows(QVBoxLayout* column);
    void buildDictation(QVBoxLayout* column);
    void applySpeech();
    void chooseFolder();
    void buildAutoInsertRow(QVBoxLayout* column);
    void buildAutostartRow(QVBoxLayout* column);
    void buildTryIt(QVBoxLayout* column);
    void buildActions(QVBoxLayout* column);
    void apply();
    void runTest();

    HomeModel* m_model;
    Callbacks m_callbacks;
    Display m_display;
    QString m_recorderNote;

    struct RowWidgets {
        QLabel* icon = nullptr;
        QLabel* title = nullptr;
        QLabel* detail = nullptr;
        StyledButton* action = nullptr;
    };
    std::array<RowWidgets, 4> m_rows;
    struct SpeechWidgets {
        QLabel* engine = nullptr;
        QComboBox* models = nullptr;
        StyledButton* action = nullptr;
        QProgressBar* progress = nullptr;
        QLabel* progressText = nullptr;
        QLabel* error = nullptr;
        QLabel* folder = nullptr;
        StyledButton* folderAction = nullptr;
        QComboBox* language = nullptr;
    } m_speech;
    QuickActionsSection* m_quickActions = nullptr;
    PrivacySection* m_privacy = nullptr;
    HotKeyRecorder* m_recorder = nullptr;
    ThemeSwitch* m_autoInsert = nullptr;
    ThemeSwitch* m_autostart = nullptr;
    QLineEdit* m_testField = nullptr;
    StyledButton* m_ask = nullptr;
    QLabel* m_output = nullptr;
    QLabel* m_hint = nullptr;
    StyledButton* m_panel = nullptr;
    StyledButton* m_addPhone = nullptr;
    StyledButton* m_signOut = nullptr;
    QHBoxLayout* m_actions = nullptr;
};
