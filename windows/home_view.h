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
class QHBoxLayout;
class QLabel;
class QLineEdit;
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
        QString actionTitle; // empty: no button
        friend bool operator==(const Row&, const Row&) = default;
    };

    // Everything the view shows that follows the model.
    struct Display {
        std::array<Row, 4> rows; // account, hot key, accessibility, voice
        QString askTitle;        // "Ask" or "…"
        bool askEnabled = false;
        bool outputShown = false;
        bool addPhoneEnabled = false;
        bool signOutShown = false;
        QString panelButtonTitle; // "Open AI panel (Alt+Space)"
        QString hint;             // the key hint under the test field
    };
    static Display display(const HomeModel& model, const HotKeyCombination& keys);

    // "Hold Alt+Space and speak" when microphone and recogniser are there, else
    // "Needed for voice requests".
    static QString voiceDetail(const HomeModel& model, const HotKeyCombination& keys);

    HomeView(HomeModel* model, Callbacks callbacks, QWidget* parent = nullptr);
    ~HomeView() override;

    const Display& current() const { return m_display; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildHeader(QVBoxLayout* column);
    void buildStatusRows(QVBoxLayout* column);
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
