// SPDX-License-Identifier: MIT
#include "windows/home_view.h"

#include "session/preferences.h"
#include "ui/button_styles.h"
#include "ui/theme.h"
#include "ui/vornik_mark.h"
#include "ui/window_style.h"
#include "windows/autostart.h"
#include "windows/home_model.h"
#include "windows/home_sections.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

namespace {

constexpr int kIconSize = 16;
constexpr int kRowSpacing = 10;
constexpr int kGroupMargin = 6;
constexpr int kTestSpacing = 8;
constexpr int kTitlePixels = 13;
constexpr int kWordmarkPixels = 22;
constexpr int kMarkSize = 30;
// Opacity of a button that cannot be used right now.
constexpr qreal kDisabledOpacity = 0.45;

enum RowIndex { kAccount, kHotKey, kAccessibility, kVoice };

const QString kDownload = QStringLiteral("Download");
const QString kCancel = QStringLiteral("Cancel");
const QString kChooseFolder = QStringLiteral("Choose folder…");
const QString kUseDownloaded = QStringLiteral("Use downloaded models");

QString dataSize(qint64 bytes, int decimals)
{
    return QLocale::c().formattedDataSize(bytes, decimals, QLocale::DataSizeSIFormat);
}

const QString kHotKeyOkDetail = QStringLiteral("Tap to type \u00B7 hold to talk");
const QString kHotKeyTakenDetail =
    QStringLiteral("Taken by another app \u2014 quit it or change the shortcut");
const QString kRecorderRejected =
    QStringLiteral("Use Ctrl or Alt (not Shift) with a letter, digit, Space or F1\u2013F12");

// "checkmark.circle.fill" in the foreground colour, "exclamationmark.circle" in the
// destructive colour, and for a row that is neither (not offered here) a circle with a
// dash in the muted colour.
QPixmap statusIcon(bool ok, bool neutral, qreal dpr)
{
    QPixmap pm(QSize(kIconSize, kIconSize) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(1, 1, kIconSize - 2, kIconSize - 2);
    if (ok && !neutral) {
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::foreground());
        p.drawEllipse(r);
        QPen tick(Theme::card(), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(tick);
        p.setBrush(Qt::NoBrush);
        QPainterPath path;
        path.moveTo(4.6, 8.2);
        path.lineTo(7.0, 10.6);
        path.lineTo(11.4, 5.8);
        p.drawPath(path);
        return pm;
    }
    const QColor c = neutral ? Theme::mutedForeground() : Theme::destructive();
    p.setPen(QPen(c, 1.4));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(r.adjusted(0.3, 0.3, -0.3, -0.3));
    p.setPen(QPen(c, 1.8, Qt::SolidLine, Qt::RoundCap));
    if (neutral) {
        p.drawLine(QPointF(5, 8), QPointF(11, 8));
        return pm;
    }
    p.drawLine(QPointF(8, 4.6), QPointF(8, 8.8));
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QPointF(8, 11.4), 1.05, 1.05);
    return pm;
}

QLabel* text(const QString& s, const QFont& font, Theme::Role role, QWidget* parent)
{
    auto* l = new QLabel(s, parent);
    l->setFont(font);
    // Texts come from the server too (account, errors, answers): never read as markup.
    l->setTextFormat(Qt::PlainText);
    WindowStyle::setTextRole(l, role);
    return l;
}

QGroupBox* group(const QString& title, QWidget* parent)
{
    auto* box = new QGroupBox(title, parent);
    box->setFlat(false);
    return box;
}

void setButtonEnabled(StyledButton* b, bool on)
{
    b->setEnabled(on);
    b->setContentOpacity(on ? 1.0 : kDisabledOpacity);
}

} // namespace

// --- ThemeSwitch ---------------------------------------------------------------------------

ThemeSwitch::ThemeSwitch(QWidget* parent) : QAbstractButton(parent)
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

QSize ThemeSwitch::sizeHint() const
{
    return {38, 22};
}

void ThemeSwitch::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    const qreal radius = track.height() / 2;
    p.setPen(isChecked() ? Qt::NoPen : QPen(Theme::border(), 1));
    p.setBrush(isChecked() ? Theme::primary() : Theme::muted());
    p.drawRoundedRect(track, radius, radius);
    const qreal knob = track.height() - 4;
    const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    p.setPen(isChecked() ? Qt::NoPen : QPen(Theme::border(), 1));
    p.setBrush(isChecked() ? Theme::primaryForeground() : Theme::card());
    p.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
    if (hasFocus()) {
        p.setPen(QPen(Theme::mutedForeground(), 1, Qt::DotLine));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius + 1, radius + 1);
    }
}

// --- HotKeyRecorder ------------------------------------------------------------------------

HotKeyRecorder::HotKeyRecorder(QWidget* parent)
    : StyledButton(OutlineButtonStyle{}, QString::fromUtf8(kIdleText), parent)
{
    setFocusPolicy(Qt::StrongFocus);
    connect(this, &QPushButton::clicked, this, [this] {
        if (m_recording)
            stopRecording();
        else
            startRecording();
    });
}

void HotKeyRecorder::startRecording()
{
    m_recording = true;
    setText(QString::fromUtf8(kRecordingText));
    setFocus(Qt::OtherFocusReason);
}

void HotKeyRecorder::stopRecording()
{
    m_recording = false;
    setText(QString::fromUtf8(kIdleText));
}

void HotKeyRecorder::keyPressEvent(QKeyEvent* event)
{
    if (!m_recording) {
        StyledButton::keyPressEvent(event);
        return;
    }
    event->accept();
    const int key = event->key();
    if (key == Qt::Key_Escape) {
        stopRecording();
        return;
    }
    // Modifiers alone: wait for the key that completes the combination.
    if (key == Qt::Key_Control || key == Qt::Key_Alt || key == Qt::Key_Shift || key == Qt::Key_Meta ||
        key == Qt::Key_AltGr || key == Qt::Key_Super_L || key == Qt::Key_Super_R || key == Qt::Key_unknown)
        return;
    const auto combination = HotKeyCombination::fromKeyPress(key, event->modifiers());
    if (!combination) {
        emit rejected();
        return;
    }
    stopRecording();
    HotKeySetting::set(*combination);
    emit recorded(*combination);
}

void HotKeyRecorder::focusOutEvent(QFocusEvent* event)
{
    if (m_recording)
        stopRecording();
    StyledButton::focusOutEvent(event);
}

// --- HomeView -------------------------------------------------------------------------------

QString HomeView::autostartDetail(bool trayAvailable)
{
    return QString::fromLatin1(trayAvailable ? kAutostartDetail : kAutostartDetailWithoutTray);
}

QString HomeView::voiceDetail(const HomeModel& model, const HotKeyCombination& keys)
{
    if (!model.hotKeyHelp().holdToTalk)
        return QStringLiteral("Hold to talk is not available on this desktop");
    if (!model.microphone() || !model.speech())
        return QStringLiteral("Needed for voice requests");
    const QString hold = keys.keyTexts(QStringLiteral("Hold \u2325Space and speak"));
    return model.recognizer().isEmpty() ? hold : QStringLiteral("%1 (%2)").arg(hold, model.recognizer());
}

HomeView::Display HomeView::display(const HomeModel& model, const HotKeyCombination& setting)
{
    Display d;
    // The texts name the keys that open the panel here (GNOME's own shortcut, say).
    const HotKeyCombination keys = model.hotKeyHelp().keys.value_or(setting);
    const bool signedIn = model.config().has_value();
    d.rows[kAccount] = {model.serverOK(), QStringLiteral("Account"), model.server(),
                        !signedIn || !model.serverOK() ? QStringLiteral("Sign in…") : QString()};
    const QString hotKeyDetail = !model.hotKeyHelp().detail.isEmpty() ? model.hotKeyHelp().detail
        : model.hotKeyOK()                                            ? kHotKeyOkDetail
                                                                      : kHotKeyTakenDetail;
    d.rows[kHotKey] = {model.hotKeyOK() && model.hotKeyHelp().bound,
                       keys.keyTexts(QStringLiteral("Hotkey \u2325Space")), hotKeyDetail,
                       model.hotKeyHelp().actionTitle};
    d.rows[kAccessibility] = {model.accessibility(), QStringLiteral("Accessibility"),
                              QStringLiteral("Needed to read selected text and paste the answer"),
                              QStringLiteral("Grant…")};
    if (model.accessibility()) {
        const HomeModel::Reach& reach = model.reach();
        d.rows[kAccessibility].detail =
            reach.detail.isEmpty() ? QStringLiteral("Can read your selection and paste") : reach.detail;
        d.rows[kAccessibility].actionTitle = reach.actionTitle;
    }
    const bool voice = model.microphone() && model.speech();
    // Where the desktop reports no release, nothing is recorded: the microphone is not a
    // problem to fix here.
    const bool hold = model.hotKeyHelp().holdToTalk;
    d.rows[kVoice] = {voice && hold, QStringLiteral("Microphone & Speech"), voiceDetail(model, keys),
                      voice || !hold ? QString() : QStringLiteral("Allow…"), !hold};
    d.askTitle = model.testing() ? QStringLiteral("…") : QStringLiteral("Ask");
    d.askEnabled = !model.testing() && !model.testInput().isEmpty();
    d.outputShown = !model.testOutput().isEmpty();
    d.addPhoneEnabled = signedIn;
    d.signOutShown = signedIn;
    d.panelButtonTitle = keys.keyTexts(QStringLiteral("Open AI panel (\u2325Space)"));
    d.hint = keys.keyTexts(QStringLiteral(
        "In any app: select text (optional), press \u2325Space, type what you want, \u23CE to ask, "
        "\u23CE to insert. Copied a message? Press \u2325\u21E7Space, then \u23CE to draft a reply."));
    if (!model.hotKeyHelp().setup.isEmpty())
        d.hint += QStringLiteral("\n\n") + model.hotKeyHelp().setup;
    d.hotKeyChangeable = model.hotKeyHelp().changeable;
    d.speech = speech(model);
    return d;
}

QList<std::pair<QString, QString>> HomeView::speechLanguages()
{
    return {
        {QStringLiteral("en"), QStringLiteral("English")},
        {QStringLiteral("auto"), QStringLiteral("Detect the language")},
        {QStringLiteral("de"), QStringLiteral("German")},
        {QStringLiteral("es"), QStringLiteral("Spanish")},
        {QStringLiteral("fr"), QStringLiteral("French")},
        {QStringLiteral("it"), QStringLiteral("Italian")},
        {QStringLiteral("nl"), QStringLiteral("Dutch")},
        {QStringLiteral("pl"), QStringLiteral("Polish")},
        {QStringLiteral("pt"), QStringLiteral("Portuguese")},
        {QStringLiteral("sv"), QStringLiteral("Swedish")},
        {QStringLiteral("tr"), QStringLiteral("Turkish")},
        {QStringLiteral("uk"), QStringLiteral("Ukrainian")},
        {QStringLiteral("ja"), QStringLiteral("Japanese")},
        {QStringLiteral("zh"), QStringLiteral("Chinese")},
    };
}

HomeView::Speech HomeView::speech(const HomeModel& model)
{
    Speech s;
    const SpeechSettings& settings = model.speechSettings();
    const HomeModel::SpeechDownload& download = model.speechDownload();
    const SpeechModelStore* store = model.speechModels();
    const bool ownFolder = !settings.folder.isEmpty();
    s.engine = model.speechChoice().detail;
    bool chosenPresent = false;
    const QList<SpeechModelOffer> offers = store ? store->offers() : QList<SpeechModelOffer>{};
    for (int i = 0; i < offers.size(); ++i) {
        const SpeechModelOffer& offer = offers[i];
        const bool present = store->modelFolder(offer.name).has_value();
        s.models << offer.title + QStringLiteral(" \u00B7 ") + dataSize(offer.bytes, 0) +
                (present ? QStringLiteral(" \u00B7 on this computer") : QString());
        if (offer.name == settings.model && !ownFolder) {
            s.modelIndex = i;
            chosenPresent = present;
        }
    }
    const bool downloading = !download.model.isEmpty();
    s.modelsEnabled = store && !downloading;
    if (downloading)
        s.actionTitle = kCancel;
    else if (store && !ownFolder && s.modelIndex >= 0 && !chosenPresent)
        s.actionTitle = kDownload;
    s.progressShown = downloading;
    if (downloading) {
        s.percent = download.total > 0 ? int(download.received * 100 / download.total) : 0;
        s.progressText = QStringLiteral("%1 of %2 (%3 %)")
                             .arg(dataSize(download.received, 1), dataSize(download.total, 1))
                             .arg(s.percent);
    }
    s.error = download.error;
    if (ownFolder)
        s.folder = QStringLiteral("Model folder: %1").arg(settings.folder);
    s.folderActionTitle = ownFolder ? kUseDownloaded : kChooseFolder;
    const auto languages = speechLanguages();
    s.languageIndex = -1;
    for (int i = 0; i < languages.size(); ++i) {
        s.languages << languages[i].second;
        if (languages[i].first == settings.language)
            s.languageIndex = i;
    }
    if (s.languageIndex < 0) {
        // A code set in the settings file by hand: shown as it is.
        s.languages << settings.language;
        s.languageIndex = int(s.languages.size()) - 1;
    }
    return s;
}

HomeView::HomeView(HomeModel* model, Callbacks callbacks, QWidget* parent)
    : QWidget(parent), m_model(model), m_callbacks(std::move(callbacks))
{
    setFixedWidth(kWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kInset, kInset, kInset, kInset);
    column->setSpacing(kSectionSpacing);

    buildHeader(column);
    buildStatusRows(column);
    buildDictation(column);
    buildAutoInsertRow(column);
    buildAutostartRow(column);
    m_quickActions = new QuickActionsSection(this);
    column->addWidget(m_quickActions);
    m_privacy = new PrivacySection(this);
    column->addWidget(m_privacy);
    buildTryIt(column);
    buildActions(column);

    WindowStyle::install(this);
    connect(Theme::monitor(), &Theme::AppearanceMonitor::changed, this, &HomeView::apply);
    connect(m_model, &HomeModel::changed, this, &HomeView::apply);
    apply();
}

void HomeView::buildHeader(QVBoxLayout* column)
{
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    header->addWidget(new VornikMark(kMarkSize, this), 0, Qt::AlignVCenter);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(text(QStringLiteral("tolvane"), Theme::font(kWordmarkPixels, QFont::Medium),
                           Theme::Role::Foreground, this));
    titles->addWidget(text(QStringLiteral("From question to quick action."), WindowStyle::body(),
                           Theme::Role::MutedForeground, this));
    header->addLayout(titles);
    header->addStretch(1);
    auto* refresh = new StyledButton(OutlineButtonStyle{}, QStringLiteral("Refresh"), this);
    refresh->setObjectName("refresh");
    connect(refresh, &QPushButton::clicked, m_model, &HomeModel::refresh);
    header->addWidget(refresh, 0, Qt::AlignVCenter);
    column->addLayout(header);
}

void HomeView::buildStatusRows(QVBoxLayout* column)
{
    auto* status = group(QString(), this);
    auto* rows = new QVBoxLayout(status);
    rows->setSpacing(kRowSpacing);
    rows->setContentsMargins(kGroupMargin, kGroupMargin, kGroupMargin, kGroupMargin);
    const char* rowNames[] = {"account", "hotKey", "accessibility", "voice"};
    for (int i = 0; i < 4; ++i) {
        RowWidgets& w = m_rows[i];
        auto* rowWidget = new QWidget(status);
        // Rows keep the height of their button whether or not one is shown.
        rowWidget->setMinimumHeight(StyledButton::kHeight);
        auto* row = new QHBoxLayout(rowWidget);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(kRowSpacing);
        w.icon = new QLabel(rowWidget);
        w.icon->setFixedSize(kIconSize, kIconSize);
        row->addWidget(w.icon, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        w.title =
            text(QString(), Theme::font(kTitlePixels, QFont::Medium), Theme::Role::Foreground, rowWidget);
        w.title->setObjectName(QStringLiteral("%1Title").arg(rowNames[i]));
        w.detail = text(QString(), WindowStyle::caption(), Theme::Role::MutedForeground, rowWidget);
        w.detail->setObjectName(QStringLiteral("%1Detail").arg(rowNames[i]));
        w.detail->setWordWrap(true);
        texts->addWidget(w.title);
        texts->addWidget(w.detail);
        row->addLayout(texts, 1);
        if (i == kHotKey) {
            // The desktop's own way to bind the key, where it has one (GNOME's shortcut).
            w.action = new StyledButton(OutlineButtonStyle{}, QString(), rowWidget);
            w.action->setObjectName(QStringLiteral("%1Action").arg(rowNames[i]));
            row->addWidget(w.action, 0, Qt::AlignVCenter);
            m_recorder = new HotKeyRecorder(rowWidget);
            m_recorder->setObjectName("changeHotKey");
            row->addWidget(m_recorder, 0, Qt::AlignVCenter);
        } else {
            w.action = new StyledButton(PrimaryButtonStyle{}, QString(), rowWidget);
            w.action->setObjectName(QStringLiteral("%1Action").arg(rowNames[i]));
            row->addWidget(w.action, 0, Qt::AlignVCenter);
        }
        rows->addWidget(rowWidget);
    }
    connect(m_rows[kAccount].action, &QPushButton::clicked, this, [this] {
        if (m_callbacks.onSignIn)
            m_callbacks.onSignIn();
    });
    connect(m_rows[kHotKey].action, &QPushButton::clicked, this, [this] {
        if (m_callbacks.onHotKeyAction)
            m_callbacks.onHotKeyAction();
    });
    connect(m_rows[kAccessibility].action, &QPushButton::clicked, m_model, &HomeModel::grantAccessibility);
    connect(m_rows[kVoice].action, &QPushButton::clicked, m_model, &HomeModel::allowVoice);
    connect(m_recorder, &HotKeyRecorder::rejected, this, [this] {
        m_recorderNote = kRecorderRejected;
        apply();
    });
    connect(m_recorder, &HotKeyRecorder::recorded, this, [this] {
        m_recorderNote.clear();
        apply();
    });
    connect(HotKeySetting::instance(), &HotKeySetting::changed, this, &HomeView::apply);
    column->addWidget(status);
}

void HomeView::buildDictation(QVBoxLayout* column)
{
    auto* box = group(QStringLiteral("Dictation"), this);
    auto* rows = new QVBoxLayout(box);
    rows->setSpacing(kTestSpacing);
    rows->setContentsMargins(kGroupMargin, kGroupMargin, kGroupMargin, kGroupMargin);
    m_speech.engine = text(QString(), WindowStyle::caption(), Theme::Role::MutedForeground, box);
    m_speech.engine->setObjectName("speechEngine");
    m_speech.engine->setWordWrap(true);
    // The engine line and the language share a row: the window stays short.
    auto* engineRow = new QHBoxLayout;
    engineRow->setSpacing(kTestSpacing);
    engineRow->addWidget(m_speech.engine, 1);
    engineRow->addWidget(text(QStringLiteral("Language"), Theme::font(kTitlePixels, QFont::Medium),
                              Theme::Role::Foreground, box));
    m_speech.language = new QComboBox(box);
    m_speech.language->setObjectName("speechLanguage");
    m_speech.language->setFont(WindowStyle::body());
    connect(m_speech.language, &QComboBox::activated, this, [this](int index) {
        const auto languages = speechLanguages();
        if (index >= 0 && index < languages.size())
            m_model->setSpeechLanguage(languages[index].first);
    });
    engineRow->addWidget(m_speech.language);
    rows->addLayout(engineRow);

    auto* modelRow = new QHBoxLayout;
    modelRow->setSpacing(kTestSpacing);
    m_speech.models = new QComboBox(box);
    m_speech.models->setObjectName("speechModel");
    m_speech.models->setFont(WindowStyle::body());
    connect(m_speech.models, &QComboBox::activated, this, [this](int index) {
        const auto offers =
            m_model->speechModels() ? m_model->speechModels()->offers() : QList<SpeechModelOffer>{};
        if (index >= 0 && index < offers.size())
            m_model->chooseSpeechModel(offers[index].name);
    });
    modelRow->addWidget(m_speech.models, 1);
    m_speech.action = new StyledButton(PrimaryButtonStyle{}, kDownload, box);
    m_speech.action->setObjectName("speechAction");
    connect(m_speech.action, &QPushButton::clicked, this, [this] {
        if (m_display.speech.actionTitle == kCancel)
            m_model->cancelSpeechDownload();
        else
            m_model->downloadSpeechModel();
    });
    modelRow->addWidget(m_speech.action);
    m_speech.folderAction = new StyledButton(OutlineButtonStyle{}, kChooseFolder, box);
    m_speech.folderAction->setObjectName("speechFolderAction");
    connect(m_speech.folderAction, &QPushButton::clicked, this, &HomeView::chooseFolder);
    modelRow->addWidget(m_speech.folderAction);
    rows->addLayout(modelRow);

    auto* progressRow = new QHBoxLayout;
    progressRow->setSpacing(kTestSpacing);
    m_speech.progress = new QProgressBar(box);
    m_speech.progress->setObjectName("speechProgress");
    m_speech.progress->setRange(0, 100);
    m_speech.progress->setTextVisible(false);
    m_speech.progress->setFixedHeight(8);
    progressRow->addWidget(m_speech.progress, 1);
    m_speech.progressText = text(QString(), WindowStyle::caption(), Theme::Role::MutedForeground, box);
    m_speech.progressText->setObjectName("speechProgressText");
    progressRow->addWidget(m_speech.progressText);
    rows->addLayout(progressRow);

    m_speech.error = text(QString(), WindowStyle::caption(), Theme::Role::Destructive, box);
    m_speech.error->setObjectName("speechError");
    m_speech.error->setWordWrap(true);
    rows->addWidget(m_speech.error);

    m_speech.folder = text(QString(), WindowStyle::caption(), Theme::Role::MutedForeground, box);
    m_speech.folder->setObjectName("speechFolder");
    m_speech.folder->setWordWrap(true);
    rows->addWidget(m_speech.folder);

    column->addWidget(box);
}

void HomeView::chooseFolder()
{
    if (m_display.speech.folderActionTitle == kUseDownloaded) {
        m_model->chooseSpeechFolder(QString());
        return;
    }
    const QString folder = QFileDialog::getExistingDirectory(
        this, QStringLiteral("Choose a Whisper model folder"), QDir::homePath());
    if (!folder.isEmpty())
        m_model->chooseSpeechFolder(folder);
}

void HomeView::applySpeech()
{
    const Speech& s = m_display.speech;
    m_speech.engine->setText(s.engine);
    {
        const QSignalBlocker block(m_speech.models);
        if (m_speech.models->count() != s.models.size()) {
            m_speech.models->clear();
            m_speech.models->addItems(s.models);
        } else {
            for (int i = 0; i < s.models.size(); ++i)
                m_speech.models->setItemText(i, s.models[i]);
        }
        m_speech.models->setCurrentIndex(s.modelIndex);
        if (s.modelIndex < 0)
            m_speech.models->setPlaceholderText(QStringLiteral("A model folder of your own"));
    }
    m_speech.models->setEnabled(s.modelsEnabled);
    m_speech.action->setText(s.actionTitle);
    m_speech.action->setVisible(!s.actionTitle.isEmpty());
    if (s.actionTitle == kCancel)
        m_speech.action->setButtonStyle(OutlineButtonStyle{});
    else
        m_speech.action->setButtonStyle(PrimaryButtonStyle{});
    m_speech.progress->setVisible(s.progressShown);
    m_speech.progress->setValue(s.percent);
    m_speech.progressText->setVisible(s.progressShown);
    m_speech.progressText->setText(s.progressText);
    m_speech.error->setVisible(!s.error.isEmpty());
    m_speech.error->setText(s.error);
    m_speech.folder->setText(s.folder);
    m_speech.folder->setVisible(!s.folder.isEmpty());
    m_speech.folderAction->setText(s.folderActionTitle);
    {
        const QSignalBlocker block(m_speech.language);
        if (m_speech.language->count() != s.languages.size()) {
            m_speech.language->clear();
            m_speech.language->addItems(s.languages);
        }
        m_speech.language->setCurrentIndex(s.languageIndex);
    }
}

void HomeView::buildAutoInsertRow(QVBoxLayout* column)
{
    auto* autoBox = group(QString(), this);
    auto* autoRow = new QHBoxLayout(autoBox);
    autoRow->setContentsMargins(kGroupMargin, kGroupMargin, kGroupMargin, kGroupMargin);
    autoRow->setSpacing(kRowSpacing);
    auto* autoTexts = new QVBoxLayout;
    autoTexts->setSpacing(2);
    autoTexts->addWidget(text(QStringLiteral("Auto-insert answers"), Theme::font(kTitlePixels, QFont::Medium),
                              Theme::Role::Foreground, autoBox));
    auto* autoDetail = text(QStringLiteral("Paste the answer into your app as soon as it's ready, without "
                                           "pressing Insert. Also in the panel's top bar."),
                            WindowStyle::caption(), Theme::Role::MutedForeground, autoBox);
    autoDetail->setWordWrap(true);
    autoTexts->addWidget(autoDetail);
    autoRow->addLayout(autoTexts, 1);
    m_autoInsert = new ThemeSwitch(autoBox);
    m_autoInsert->setObjectName("autoInsert");
    m_autoInsert->setChecked(Preferences::autoInsert());
    // Only a change made here is written; the initial value and changes made elsewhere
    // (panel, menu) are only shown.
    connect(m_autoInsert, &QAbstractButton::clicked, this, [](bool on) { Preferences::setAutoInsert(on); });
    connect(Preferences::instance(), &Preferences::didChange, this, [this] {
        const QSignalBlocker block(m_autoInsert);
        m_autoInsert->setChecked(Preferences::autoInsert());
        m_autoInsert->update();
    });
    autoRow->addWidget(m_autoInsert, 0, Qt::AlignVCenter);
    column->addWidget(autoBox);
}

void HomeView::buildAutostartRow(QVBoxLayout* column)
{
    auto* startBox = group(QString(), this);
    auto* startRow = new QHBoxLayout(startBox);
    startRow->setContentsMargins(kGroupMargin, kGroupMargin, kGroupMargin, kGroupMargin);
    startRow->setSpacing(kRowSpacing);
    auto* startTexts = new QVBoxLayout;
    startTexts->setSpacing(2);
    startTexts->addWidget(text(QStringLiteral("Start with the desktop session"),
                               Theme::font(kTitlePixels, QFont::Medium), Theme::Role::Foreground, startBox));
    auto* startDetail = text(autostartDetail(QSystemTrayIcon::isSystemTrayAvailable()),
                             WindowStyle::caption(), Theme::Role::MutedForeground, startBox);
    startDetail->setWordWrap(true);
    startTexts->addWidget(startDetail);
    startRow->addLayout(startTexts, 1);
    m_autostart = new ThemeSwitch(startBox);
    m_autostart->setObjectName("autostart");
    m_autostart->setChecked(Autostart::isEnabled());
    connect(m_autostart, &QAbstractButton::clicked, this, [this, startDetail](bool on) {
        if (const auto error = Autostart::setEnabled(on)) {
            const QSignalBlocker block(m_autostart);
            m_autostart->setChecked(Autostart::isEnabled());
            startDetail->setText(*error);
            WindowStyle::setTextRole(startDetail, Theme::Role::Destructive);
        } else {
            startDetail->setText(autostartDetail(QSystemTrayIcon::isSystemTrayAvailable()));
            WindowStyle::setTextRole(startDetail, Theme::Role::MutedForeground);
        }
    });
    startRow->addWidget(m_autostart, 0, Qt::AlignVCenter);
    column->addWidget(startBox);
}

void HomeView::buildTryIt(QVBoxLayout* column)
{
    auto* testBox = group(QStringLiteral("Try it"), this);
    auto* test = new QVBoxLayout(testBox);
    test->setSpacing(kTestSpacing);
    test->setContentsMargins(kGroupMargin, kGroupMargin, kGroupMargin, kGroupMargin);
    auto* fieldRow = new QHBoxLayout;
    fieldRow->setSpacing(kTestSpacing);
    m_testField = new QLineEdit(testBox);
    m_testField->setObjectName("testInput");
    m_testField->setPlaceholderText(QStringLiteral("e.g. make this polite: send me the file now"));
    m_testField->setFont(WindowStyle::body());
    m_testField->setMinimumHeight(StyledButton::kHeight - 4);
    connect(m_testField, &QLineEdit::textEdited, m_model, &HomeModel::setTestInput);
    connect(m_testField, &QLineEdit::returnPressed, this, &HomeView::runTest);
    fieldRow->addWidget(m_testField, 1);
    m_ask = new StyledButton(PrimaryButtonStyle{}, QStringLiteral("Ask"), testBox);
    m_ask->setObjectName("ask");
    connect(m_ask, &QPushButton::clicked, this, &HomeView::runTest);
    fieldRow->addWidget(m_ask);
    test->addLayout(fieldRow);
    m_output = text(QString(), WindowStyle::callout(), Theme::Role::Foreground, testBox);
    m_output->setObjectName("testOutput");
    m_output->setWordWrap(true);
    m_output->setTextFormat(Qt::PlainText);
    m_output->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    test->addWidget(m_output);
    m_hint = text(QString(), WindowStyle::caption(), Theme::Role::MutedForeground, testBox);
    m_hint->setObjectName("hint");
    m_hint->setWordWrap(true);
    test->addWidget(m_hint);
    column->addWidget(testBox);
}

void HomeView::buildActions(QVBoxLayout* column)
{
    auto* actions = new QHBoxLayout;
    m_actions = actions;
    actions->setSpacing(8);
    m_panel = new StyledButton(PrimaryButtonStyle{}, QString(), this);
    m_panel->setObjectName("openPanel");
    connect(m_panel, &QPushButton::clicked, this, [this] {
        if (m_callbacks.onAsk)
            m_callbacks.onAsk();
    });
    m_addPhone = new StyledButton(OutlineButtonStyle{}, QStringLiteral("Add iPhone…"), this);
    m_addPhone->setObjectName("addPhone");
    connect(m_addPhone, &QPushButton::clicked, this, [this] {
        if (m_callbacks.onPair)
            m_callbacks.onPair();
    });
    auto* settings = new StyledButton(OutlineButtonStyle{}, QStringLiteral("Web settings…"), this);
    settings->setObjectName("webSettings");
    connect(settings, &QPushButton::clicked, this, [this] {
        if (m_callbacks.onSettings)
            m_callbacks.onSettings();
    });
    m_signOut = new StyledButton(OutlineButtonStyle{}, QStringLiteral("Sign out"), this);
    m_signOut->setObjectName("signOut");
    connect(m_signOut, &QPushButton::clicked, this, [this] {
        if (m_callbacks.onSignOut)
            m_callbacks.onSignOut();
    });
    auto* quit = new StyledButton(OutlineButtonStyle{}, QStringLiteral("Quit"), this);
    quit->setObjectName("quit");
    connect(quit, &QPushButton::clicked, this, [this] {
        if (m_callbacks.onQuit)
            m_callbacks.onQuit();
        else
            QCoreApplication::quit();
    });
    actions->addWidget(m_panel);
    actions->addWidget(m_addPhone);
    actions->addWidget(settings);
    actions->addStretch(1);
    actions->addWidget(m_signOut);
    actions->addWidget(quit);
    column->addLayout(actions);
}

HomeView::~HomeView() = default;

void HomeView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    m_model->refresh();
    // The settings file may have been edited by hand since.
    m_quickActions->reload();
    m_privacy->reload();
}

void HomeView::runTest()
{
    m_model->runTest();
}

void HomeView::apply()
{
    m_display = display(*m_model, HotKeySetting::current());
    if (!m_recorderNote.isEmpty())
        m_display.rows[kHotKey].detail = m_recorderNote;
    const qreal dpr = devicePixelRatioF();
    for (int i = 0; i < 4; ++i) {
        const Row& row = m_display.rows[i];
        RowWidgets& w = m_rows[i];
        w.icon->setPixmap(statusIcon(row.ok, row.neutral, dpr));
        w.title->setText(row.title);
        w.detail->setText(row.detail);
        if (w.action) {
            w.action->setText(row.actionTitle);
            w.action->setVisible(!row.actionTitle.isEmpty());
        }
    }
    m_recorder->setVisible(m_display.hotKeyChangeable);
    if (!m_display.hotKeyChangeable && m_recorder->isRecording())
        m_recorder->stopRecording();
    // The recorder is the remedy when the keys are taken, so it stands out then.
    if (m_display.rows[kHotKey].ok)
        m_recorder->setButtonStyle(OutlineButtonStyle{});
    else
        m_recorder->setButtonStyle(PrimaryButtonStyle{});
    applySpeech();
    m_ask->setText(m_display.askTitle);
    setButtonEnabled(m_ask, m_display.askEnabled);
    if (m_testField->text() != m_model->testInput())
        m_testField->setText(m_model->testInput());
    m_output->setText(m_model->testOutput());
    m_output->setVisible(m_display.outputShown);
    m_hint->setText(m_display.hint);
    m_panel->setText(m_display.panelButtonTitle);
    setButtonEnabled(m_addPhone, m_display.addPhoneEnabled);
    m_signOut->setVisible(m_display.signOutShown);
    // The action row must never clip a label: with a wide system font the window grows
    // beyond its usual width rather than squeezing the buttons.
    // "Sign out" counts while hidden too, so the width does not jump at sign-in. The
    // layout caches its size hint: measure it afresh, as "Sign out" may just have been
    // hidden or shown (counting it twice made the signed-out window wider).
    m_actions->invalidate();
    int actions = m_actions->sizeHint().width() + 2 * kInset;
    if (!m_display.signOutShown)
        actions += m_signOut->sizeHint().width() + m_actions->spacing();
    setFixedWidth(std::max(kWidth, actions));
    WindowStyle::fitToContent(this);
}
