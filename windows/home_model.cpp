// SPDX-License-Identifier: MIT
#include "windows/home_model.h"

#include "service/agent_client.h"
#include "service/ask_event.h"
#include "session/preferences.h"

#include <QPointer>

HomeModel::HomeModel() : HomeModel(Desktop{})
{
}

HomeModel::HomeModel(Desktop desktop, QObject* parent)
    : QObject(parent), m_desktop(std::move(desktop)), m_config(AgentConfig::load())
{
    m_accessibility = m_desktop.accessibility && m_desktop.accessibility->isTrusted();
    m_speechSettings = Preferences::speechSettings();
    connectSpeechModels();
    readPermissions();
}

HomeModel::~HomeModel() = default;

void HomeModel::connectSpeechModels()
{
    connect(Preferences::instance(), &Preferences::speechChanged, this, [this] {
        const SpeechSettings now = Preferences::speechSettings();
        if (now == m_speechSettings)
            return;
        m_speechSettings = now;
        readPermissions();
        emit changed();
    });
    SpeechModelStore* store = m_desktop.speechModels.get();
    if (!store)
        return;
    m_speechDownload.model = store->downloading();
    connect(store, &SpeechModelStore::progress, this,
            [this](const QString& name, qint64 received, qint64 total) {
                m_speechDownload.model = name;
                m_speechDownload.received = received;
                m_speechDownload.total = total;
                emit changed();
            });
    connect(store, &SpeechModelStore::finished, this, [this](const QString&, const QString& error) {
        m_speechDownload = SpeechDownload{};
        m_speechDownload.error = error;
        // The voice row names the recogniser, which may be another now.
        readPermissions();
        emit changed();
    });
}

SpeechEngineChoice HomeModel::speechChoice() const
{
    return chooseSpeechEngine(m_speechSettings, m_desktop.speechModels.get(), m_desktop.whisperInstalled);
}

void HomeModel::storeSpeechSettings(SpeechSettings settings)
{
    if (settings == m_speechSettings)
        return;
    m_speechSettings = settings;
    Preferences::setSpeechSettings(settings);
    readPermissions();
    emit changed();
}

void HomeModel::chooseSpeechModel(const QString& name)
{
    SpeechSettings settings = m_speechSettings;
    settings.model = name;
    settings.folder.clear();
    m_speechDownload.error.clear();
    storeSpeechSettings(settings);
}

void HomeModel::chooseSpeechFolder(const QString& folder)
{
    SpeechSettings settings = m_speechSettings;
    settings.folder = folder;
    storeSpeechSettings(settings);
}

void HomeModel::setSpeechLanguage(const QString& language)
{
    SpeechSettings settings = m_speechSettings;
    settings.language = language;
    storeSpeechSettings(settings);
}

void HomeModel::downloadSpeechModel()
{
    SpeechModelStore* store = m_desktop.speechModels.get();
    if (!store || !m_speechDownload.model.isEmpty())
        return;
    m_speechDownload = SpeechDownload{m_speechSettings.model, 0, 0, QString()};
    for (const SpeechModelOffer& offer : store->offers())
        if (offer.name == m_speechSettings.model)
            m_speechDownload.total = offer.bytes;
    store->download(m_speechSettings.model);
    emit changed();
}

void HomeModel::cancelSpeechDownload()
{
    if (m_speechDownload.model.isEmpty())
        return;
    if (SpeechModelStore* store = m_desktop.speechModels.get())
        store->cancel();
    m_speechDownload = SpeechDownload{};
    emit changed();
}

void HomeModel::setHotKeyOK(bool ok)
{
    if (m_hotKeyOK == ok)
        return;
    m_hotKeyOK = ok;
    emit changed();
}

void HomeModel::setHotKeyHelp(HotKeyHelp help)
{
    if (m_hotKeyHelp == help)
        return;
    m_hotKeyHelp = std::move(help);
    emit changed();
}

void HomeModel::setReach(Reach reach)
{
    if (m_reach == reach)
        return;
    m_reach = std::move(reach);
    emit changed();
}

void HomeModel::setTestInput(const QString& text)
{
    if (m_testInput == text)
        return;
    m_testInput = text;
    emit changed();
}

QString HomeModel::accountText(const AuthClient::User& user)
{
    // The plan as the server names it, with a capital first letter ("pro" -> "Pro").
    QString plan = user.plan;
    if (!plan.isEmpty())
        plan[0] = plan[0].toUpper();
    if (plan.isEmpty())
        return user.email;
    return user.email + QStringLiteral(" \u00B7 ") + plan;
}

QString HomeModel::failureText(const AuthClient::Error& error)
{
    if (error.isFailure() && error.description.contains(QLatin1String(kUnauthorized), Qt::CaseSensitive))
        return QString::fromUtf8(kSignedOutOnServer);
    return QStringLiteral("Unreachable (") + error.description + QStringLiteral(")");
}

void HomeModel::readPermissions()
{
    if (!m_desktop.voicePermissions)
        return;
    const quint64 generation = ++m_voiceGeneration;
    QPointer<HomeModel> self(this);
    m_desktop.voicePermissions([self, generation](Dictation::Permissions p) {
        // Only the newest probe counts; an older one may have seen a device since gone.
        if (!self || generation != self->m_voiceGeneration)
            return;
        if (self->m_microphone == p.microphone && self->m_speech == p.speech &&
            self->m_recognizer == p.recognizer)
            return;
        self->m_microphone = p.microphone;
        self->m_speech = p.speech;
        self->m_recognizer = p.recognizer;
        emit self->changed();
    });
}

void HomeModel::refresh()
{
    m_config = AgentConfig::load();
    m_accessibility = m_desktop.accessibility && m_desktop.accessibility->isTrusted();
    readPermissions();
    if (!m_config) {
        m_server = QString::fromUtf8(kNotSignedIn);
        m_serverOK = false;
        m_account.reset();
        emit changed();
        return;
    }
    emit changed();
    AuthClient::me(*m_config, this, [this, checked = *m_config](AuthClient::Result<AuthClient::User> r) {
        // A check of an account that is no longer the configured one (signed out, or
        // another account signed in meanwhile) says nothing about the current state.
        if (m_config != checked)
            return;
        if (r) {
            m_serverOK = true;
            m_account = r.value();
            m_server = accountText(r.value());
        } else {
            m_serverOK = false;
            m_account.reset();
            m_server = failureText(r.error());
        }
        emit changed();
    });
}

void HomeModel::runTest()
{
    // A second request while one streams would interleave two answers in one output.
    if (!m_config || m_testInput.isEmpty() || m_testing)
        return;
    m_testing = true;
    m_testOutput.clear();
    emit changed();

    AskRequest request;
    request.text = m_testInput;
    request.app = QStringLiteral("Tolvane");
    request.device = QStringLiteral("mac");
    m_test = AgentClient::ask(request, *m_config);
    AskStream* stream = m_test.get();
    connect(stream, &AskStream::event, this, &HomeModel::applyEvent);
    connect(stream, &AskStream::finished, this, [this] { endTest(std::nullopt); });
    connect(stream, &AskStream::failed, this, [this](const AgentError& error) {
        endTest(error.isCancellation() ? std::nullopt : std::optional(error.description));
    });
}

void HomeModel::applyEvent(const AskEvent& event)
{
    switch (event.kind) {
    case AskEvent::Kind::Route: return;
    case AskEvent::Kind::Delta: m_testOutput += event.text; break;
    case AskEvent::Kind::Link: m_testOutput = event.text; break;
    case AskEvent::Kind::Done:
        m_testOutput += QStringLiteral("\n\n\u2014 ") + event.route + QStringLiteral(" \u00B7 ") +
            QString::asprintf("%.1f", double(event.ms) / 1000.0) + QLatin1Char('s');
        break;
    case AskEvent::Kind::Failure: m_testOutput = QString::fromUtf8(kWarning) + event.text; break;
    case AskEvent::Kind::Reset: m_testOutput.clear(); break;
    }
    emit changed();
}

void HomeModel::endTest(std::optional<QString> error)
{
    if (error)
        m_testOutput = QString::fromUtf8(kWarning) + *error;
    m_testing = false;
    // The stream object is released once its signal has returned.
    if (m_test)
        m_test.release()->deleteLater();
    emit changed();
}

void HomeModel::grantAccessibility()
{
    if (m_accessibility && !m_reach.actionTitle.isEmpty() && m_desktop.reachAction) {
        m_desktop.reachAction();
        return;
    }
    if (!m_desktop.accessibility)
        return;
    m_desktop.accessibility->requestTrust(true);
    m_desktop.accessibility->openSettings();
}

void HomeModel::allowVoice()
{
    if (!m_desktop.voicePermissions) {
        refresh();
        return;
    }
    QPointer<HomeModel> self(this);
    m_desktop.voicePermissions([self](Dictation::Permissions) {
        if (self)
            self->refresh();
    });
}
