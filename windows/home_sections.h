// SPDX-License-Identifier: MIT
#pragma once

#include "session/quick_actions.h"

#include <QGroupBox>
#include <QList>

class QLabel;
class QLineEdit;
class QListWidget;
class StyledButton;
class ThemeSwitch;

// The home window's "Quick actions" section: the list the panel shows as numbered
// buttons, with a name and a request text for the chosen one; add, delete, reorder, and
// put back the defaults. Every change is stored in the settings file at once.
class QuickActionsSection : public QGroupBox {
    Q_OBJECT
public:
    static constexpr const char* kNewName = "New action";
    static constexpr const char* kNewRequest = "Improve this text.";

    explicit QuickActionsSection(QWidget* parent = nullptr);

    const QList<QuickAction>& actions() const { return m_actions; }
    QListWidget* list() const { return m_list; }
    QLineEdit* nameField() const { return m_name; }
    QLineEdit* requestField() const { return m_request; }
    // Re-reads the settings file (when the window is shown: a hand edit may have changed it).
    void reload();

private:
    void store(QList<QuickAction> actions, int select);
    void showList(int select);
    void editSelected();
    void updateButtons();

    QList<QuickAction> m_actions;
    bool m_edited = false; // a field was typed in since the list was last stored
    QListWidget* m_list = nullptr;
    QLineEdit* m_name = nullptr;
    QLineEdit* m_request = nullptr;
    StyledButton* m_add = nullptr;
    StyledButton* m_remove = nullptr;
    StyledButton* m_up = nullptr;
    StyledButton* m_down = nullptr;
    StyledButton* m_defaults = nullptr;
    QLabel* m_message = nullptr;
    bool m_showing = false;
};

// The home window's "Privacy" section: the request history (kept or not, cleared) and the
// applications from which only the selection, or nothing at all, is read.
class PrivacySection : public QGroupBox {
    Q_OBJECT
public:
    explicit PrivacySection(QWidget* parent = nullptr);

    ThemeSwitch* historySwitch() const { return m_history; }
    StyledButton* clearButton() const { return m_clear; }
    QLineEdit* noContextField() const { return m_noContext; }
    QLineEdit* noCaptureField() const { return m_noCapture; }
    void reload();

private:
    void storeRules();

    ThemeSwitch* m_history = nullptr;
    StyledButton* m_clear = nullptr;
    QLabel* m_historyNote = nullptr;
    QLineEdit* m_noContext = nullptr;
    QLineEdit* m_noCapture = nullptr;
};
