// SPDX-License-Identifier: MIT
#include "windows/home_sections.h"

#include "session/preferences.h"
#include "session/request_history.h"
#include "ui/button_styles.h"
#include "ui/theme.h"
#include "ui/window_style.h"
#include "windows/home_view.h"

#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSettings>
#include <QVBoxLayout>

namespace {

// "Mousepad, KeePassXC" as a list of names, and back.
QStringList names(const QString& text)
{
    return CaptureRules::cleaned(text.split(QLatin1Char(',')));
}

QString text(const QStringList& names)
{
    return names.join(QStringLiteral(", "));
}

constexpr int kMargin = 6;
constexpr int kSpacing = 8;
constexpr int kTitlePixels = 13;
constexpr int kListRows = 5;
constexpr int kCaptionWidth = 150;

QLabel* label(const QString& s, const QFont& font, Theme::Role role, QWidget* parent, bool wrap = false)
{
    auto* l = new QLabel(s, parent);
    l->setFont(font);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(wrap);
    WindowStyle::setTextRole(l, role);
    return l;
}

QLabel* heading(const QString& s, QWidget* parent)
{
    return label(s, Theme::font(kTitlePixels, QFont::Medium), Theme::Role::Foreground, parent);
}

QLabel* detail(const QString& s, QWidget* parent)
{
    return label(s, WindowStyle::caption(), Theme::Role::MutedForeground, parent, true);
}

StyledButton* button(const QString& text, QWidget* parent)
{
    auto* b = new StyledButton(OutlineButtonStyle{}, text, parent);
    return b;
}

void enable(StyledButton* b, bool on)
{
    b->setEnabled(on);
    b->setContentOpacity(on ? 1.0 : 0.45);
}

const QString kNotSaved = QStringLiteral("Not saved: the settings file cannot be written.");

} // namespace

// --- QuickActionsSection ----------------------------------------------------------------

QuickActionsSection::QuickActionsSection(QWidget* parent) : QGroupBox(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    column->setSpacing(kSpacing);
    column->addWidget(heading(QStringLiteral("Quick actions"), this));
    column->addWidget(detail(QStringLiteral("Shown in the panel while the request field is empty; "
                                            "press 1 to 9 there to send one."),
                             this));

    auto* body = new QHBoxLayout;
    body->setSpacing(kSpacing);
    m_list = new QListWidget(this);
    m_list->setObjectName("quickActionList");
    m_list->setFont(WindowStyle::body());
    m_list->setFixedHeight(kListRows * (QFontMetrics(m_list->font()).height() + 6) + 4);
    connect(m_list, &QListWidget::currentRowChanged, this, [this] {
        if (!m_showing)
            editSelected();
    });
    body->addWidget(m_list, 1);

    auto* side = new QVBoxLayout;
    side->setSpacing(6);
    m_add = button(QStringLiteral("Add"), this);
    m_remove = button(QStringLiteral("Delete"), this);
    m_up = button(QStringLiteral("Move up"), this);
    m_down = button(QStringLiteral("Move down"), this);
    for (StyledButton* b : {m_add, m_remove, m_up, m_down})
        side->addWidget(b);
    side->addStretch(1);
    body->addLayout(side);
    column->addLayout(body);

    m_name = new QLineEdit(this);
    m_name->setObjectName("quickActionName");
    m_name->setPlaceholderText(QStringLiteral("Name on the button"));
    m_request = new QLineEdit(this);
    m_request->setObjectName("quickActionRequest");
    m_request->setPlaceholderText(QStringLiteral("Request sent, e.g. Translate this text into German."));
    for (QLineEdit* field : {m_name, m_request}) {
        field->setFont(WindowStyle::body());
        WindowStyle::setTextRole(field, Theme::Role::Foreground);
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        auto* caption = label(field == m_name ? QStringLiteral("Name") : QStringLiteral("Request"),
                              WindowStyle::body(), Theme::Role::Foreground, this);
        caption->setFixedWidth(kCaptionWidth);
        row->addWidget(caption);
        row->addWidget(field, 1);
        column->addLayout(row);
        // Stored as typed; an entry left without a name or request is not kept.
        connect(field, &QLineEdit::textEdited, this, [this] {
            const int row = m_list->currentRow();
            if (row < 0 || row >= m_actions.size())
                return;
            m_actions[row] = {m_name->text(), m_request->text()};
            m_edited = true;
            if (QListWidgetItem* item = m_list->item(row))
                item->setText(QString::number(row + 1) + QStringLiteral("  ") + m_name->text());
        });
        // Leaving a field without typing in it stores nothing.
        connect(field, &QLineEdit::editingFinished, this, [this] {
            if (std::exchange(m_edited, false))
                store(m_actions, m_list->currentRow());
        });
    }

    auto* footer = new QHBoxLayout;
    m_message = detail(QString(), this);
    footer->addWidget(m_message, 1);
    m_defaults = button(QStringLiteral("Restore defaults"), this);
    footer->addWidget(m_defaults);
    column->addLayout(footer);

    connect(m_add, &QPushButton::clicked, this, [this] {
        store(
            QuickActions::added(m_actions, {QString::fromLatin1(kNewName), QString::fromLatin1(kNewRequest)}),
            int(m_actions.size()));
        m_name->setFocus();
        m_name->selectAll();
    });
    connect(m_remove, &QPushButton::clicked, this, [this] {
        const int row = m_list->currentRow();
        store(QuickActions::removed(m_actions, row), std::min<int>(row, int(m_actions.size()) - 2));
    });
    connect(m_up, &QPushButton::clicked, this, [this] {
        const int row = m_list->currentRow();
        store(QuickActions::moved(m_actions, row, row - 1), row - 1);
    });
    connect(m_down, &QPushButton::clicked, this, [this] {
        const int row = m_list->currentRow();
        store(QuickActions::moved(m_actions, row, row + 1), row + 1);
    });
    connect(m_defaults, &QPushButton::clicked, this, [this] {
        const std::unique_ptr<QSettings> settings = Preferences::settings();
        m_message->setText(QuickActions::restoreDefaults(*settings) ? QString() : kNotSaved);
        m_actions = QuickActions::load(*settings);
        showList(0);
    });
    reload();
}

void QuickActionsSection::reload()
{
    m_actions = QuickActions::load(*Preferences::settings());
    showList(m_actions.isEmpty() ? -1 : 0);
}

void QuickActionsSection::store(QList<QuickAction> actions, int select)
{
    const std::unique_ptr<QSettings> settings = Preferences::settings();
    m_message->setText(QuickActions::save(*settings, actions) ? QString() : kNotSaved);
    // What the panel will use: the stored list (a blank entry is not kept), except the one
    // being edited, which stays until the user leaves it blank and picks another.
    m_actions = actions;
    showList(std::clamp(select, actions.isEmpty() ? -1 : 0, int(actions.size()) - 1));
}

void QuickActionsSection::showList(int select)
{
    m_showing = true;
    m_list->clear();
    for (qsizetype i = 0; i < m_actions.size(); ++i)
        m_list->addItem(QString::number(i + 1) + QStringLiteral("  ") + m_actions.at(i).name);
    m_list->setCurrentRow(select);
    m_showing = false;
    editSelected();
}

void QuickActionsSection::editSelected()
{
    const int row = m_list->currentRow();
    const bool chosen = row >= 0 && row < m_actions.size();
    m_name->setText(chosen ? m_actions.at(row).name : QString());
    m_request->setText(chosen ? m_actions.at(row).request : QString());
    m_name->setEnabled(chosen);
    m_request->setEnabled(chosen);
    updateButtons();
}

void QuickActionsSection::updateButtons()
{
    const int row = m_list->currentRow();
    const bool chosen = row >= 0 && row < m_actions.size();
    enable(m_add, m_actions.size() < QuickActions::kMax);
    enable(m_remove, chosen);
    enable(m_up, chosen && row > 0);
    enable(m_down, chosen && row + 1 < m_actions.size());
}

// --- PrivacySection ---------------------------------------------------------------------

PrivacySection::PrivacySection(QWidget* parent) : QGroupBox(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    column->setSpacing(kSpacing);

    auto* historyRow = new QHBoxLayout;
    historyRow->setSpacing(10);
    auto* historyTexts = new QVBoxLayout;
    historyTexts->setSpacing(2);
    historyTexts->addWidget(heading(QStringLiteral("Keep request history"), this));
    m_historyNote = detail(QStringLiteral("Up and Down in the panel bring back your earlier requests. Only "
                                          "requests are kept, on this computer."),
                           this);
    historyTexts->addWidget(m_historyNote);
    historyRow->addLayout(historyTexts, 1);
    m_clear = button(QStringLiteral("Clear"), this);
    m_clear->setObjectName("clearHistory");
    historyRow->addWidget(m_clear, 0, Qt::AlignVCenter);
    m_history = new ThemeSwitch(this);
    m_history->setObjectName("historySwitch");
    historyRow->addWidget(m_history, 0, Qt::AlignVCenter);
    column->addLayout(historyRow);
    connect(m_history, &QAbstractButton::clicked, this, [this](bool on) {
        Preferences::setHistoryEnabled(on);
        reload();
    });
    connect(m_clear, &QPushButton::clicked, this, [this] {
        const std::optional<QString> failure = RequestHistory(Preferences::historyPath()).clear();
        m_historyNote->setText(failure ? *failure : QStringLiteral("History cleared."));
        reload();
    });

    column->addWidget(heading(QStringLiteral("Text sent from applications"), this));
    column->addWidget(
        detail(QStringLiteral("Application names as the panel shows them, separated by commas."), this));
    auto field = [this, column](const QString& caption, const char* name) {
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        auto* l = label(caption, WindowStyle::body(), Theme::Role::Foreground, this);
        l->setFixedWidth(kCaptionWidth);
        row->addWidget(l);
        auto* edit = new QLineEdit(this);
        edit->setObjectName(QLatin1String(name));
        edit->setFont(WindowStyle::body());
        WindowStyle::setTextRole(edit, Theme::Role::Foreground);
        connect(edit, &QLineEdit::editingFinished, this, &PrivacySection::storeRules);
        row->addWidget(edit, 1);
        column->addLayout(row);
        return edit;
    };
    m_noContext = field(QStringLiteral("Selection only, from"), "noContextApps");
    m_noContext->setPlaceholderText(QStringLiteral("e.g. Thunderbird"));
    m_noCapture = field(QStringLiteral("Nothing at all, from"), "noCaptureApps");
    m_noCapture->setPlaceholderText(QStringLiteral("e.g. KeePassXC"));
    reload();
}

void PrivacySection::reload()
{
    const bool on = Preferences::historyEnabled();
    {
        const QSignalBlocker block(m_history);
        m_history->setChecked(on);
    }
    m_history->update();
    // Nothing kept is no file: adding never writes an empty list, clearing removes it.
    enable(m_clear, on && QFile::exists(Preferences::historyPath()));
    const CaptureRules rules = Preferences::captureRules();
    if (!m_noContext->hasFocus())
        m_noContext->setText(text(rules.noContextApps));
    if (!m_noCapture->hasFocus())
        m_noCapture->setText(text(rules.noCaptureApps));
}

void PrivacySection::storeRules()
{
    const CaptureRules rules{names(m_noContext->text()), names(m_noCapture->text())};
    if (rules == Preferences::captureRules())
        return;
    Preferences::setCaptureRules(rules);
    m_noContext->setText(text(rules.noContextApps));
    m_noCapture->setText(text(rules.noCaptureApps));
}
