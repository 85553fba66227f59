// SPDX-License-Identifier: MIT
#include "session/session.h"

#include "desktop/dictation.h"
#include "desktop/keystroke.h"
#include "service/agent_client.h"
#include "session/preferences.h"
#include "session/session_log.h"

#include <QScopedValueRollback>
#include <QSettings>

#include <utility>

namespace {

QString routeSeparator()
{
    return QString::fromUtf16(Session::kRouteSeparator);
}

} // namespace

Session::Session(DesktopServices desktop, std::unique_ptr<Dictation> dictation, QObject* parent)
    : QObject(parent), m_desktop(std::move(desktop)), m_dictation(std::move(dictation))
{
    Q_ASSERT(m_dictation);
    m_dictation->setOnLoadingModelChanged([this] { emit changed(); });
}

bool Session::loadingSpeechModel() const
{
    return m_phase.is(Phase::Kind::Listening) && m_dictation->isLoadingModel();
}

Session::~Session()
{
    ++m_activation; // a stop() answered from within cancel() must not send anything now
    cancelStream();
    if (m_dictation) {
        m_dictation->cancel();
        m_dictation.reset(); // while the fields its callbacks look at still exist
    }
}

void Session::setRequest(const QString& request)
{
    if (m_request == request)
        return;
    m_request = request;
    emit changed();
}

void Session::setAdjustText(const QString& text)
{
    if (m_adjustText == text)
        return;
    m_adjustText = text;
    emit changed();
}

void Session::setCopied(const std::optional<QString>& copied)
{
    if (m_copied == copied)
        return;
    m_copied = copied;
    emit changed();
}

void Session::setConfig(const std::optional<AgentConfig>& config)
{
    m_config = config;
}

void Session::setOnClose(std::function<void()> onClose)
{
    m_onClose = std::move(onClose);
}

std::optional<QString> Session::clipboardText() const
{
    if (!m_desktop.clipboard)
        return std::nullopt;
    const std::optional<QString> text = m_desktop.clipboard->text();
    if (!text)
        return std::nullopt;
    QString trimmed = text->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

void Session::begin(bool listening, bool replyToClipboard)
{
    // A new activation number first: the recorder may answer a pending stop() from
    // within cancel(), and that answer belongs to the activation that is ending.
    const quint64 activation = ++m_activation;
    cancelStream();
    m_dictation->cancel();

    // Read the clipboard before capturing: the capture may copy through it.
    std::optional<QString> copied = replyToClipboard ? clipboardText() : std::nullopt;
    // A copy that the application makes too late for the capture still shows as the
    // selection while the activation waits for its first word.
    // The user's rules and actions as the settings file holds them now (the home window
    // or a hand edit may have changed them since the last activation).
    const std::unique_ptr<QSettings> settings = Preferences::settings();
    QPointer<Session> guard(this);
    m_context = FocusContext::capture(
        m_desktop, Preferences::captureRules(), [guard, activation](const FocusContext& late) {
            if (!guard || guard->m_activation != activation || guard->m_context.selection ||
                !guard->m_request.isEmpty())
                return;
            if (!guard->m_phase.is(Phase::Kind::Typing) && !guard->m_phase.is(Phase::Kind::Listening))
                return;
            guard->m_context.selection = late.selection;
            guard->m_context.before = late.before;
            guard->m_context.after = late.after;
            emit guard->changed();
        });
    if (activation != m_activation)
        return; // the capture kept the event loop turning and something ended this activation

    m_copied = std::move(copied);
    m_quickActions = QuickActions::load(*settings);
    m_contextWithheld = false;
    m_historyEnabled = Preferences::historyEnabled();
    RequestHistory history(Preferences::historyPath());
    if (m_historyEnabled)
        history.load();
    m_history.reset(history.requests());
    m_request.clear();
    m_notice.clear();
    m_waitingForTyping = false;
    m_answer.clear();
    m_routeLabel.clear();
    m_link.reset();
    m_autoInsert = listening;
    m_phase = listening ? Phase::listening() : Phase::typing();

    if (listening) {
        QPointer<Session> self(this);
        const std::optional<DictationError> failure =
            m_dictation->start([self, activation](const QString& partial) {
                if (!self || self->m_activation != activation || !self->m_phase.is(Phase::Kind::Listening))
                    return;
                self->setRequest(partial);
            });
        if (failure)
            m_phase = Phase::error(failure->description);
    }
    emit changed();
}

void Session::finishListening()
{
    if (!m_phase.is(Phase::Kind::Listening))
        return;
    const quint64 activation = m_activation;
    QPointer<Session> self(this);
    m_dictation->stop([self, activation](const QString& transcript) {
        // A close() or a new begin() in the meantime ended this activation: whatever
        // the recorder hands back now belongs to nobody.
        if (!self || self->m_activation != activation || !self->m_phase.is(Phase::Kind::Listening))
            return;
        if (!transcript.isEmpty())
            self->m_request = transcript;
        if (!self->m_request.isEmpty())
            self->send();
        // Nothing heard, or nothing send() could use (a partial transcript of blanks):
        // back to typing rather than listening on with the recorder stopped.
        if (self->m_phase.is(Phase::Kind::Listening)) {
            self->m_phase = Phase::typing();
            self->m_autoInsert = false;
            emit self->changed();
        }
    });
}

void Session::send(std::optional<QString> draft, std::optional<QString> adjust)
{
    QString text = m_request.trimmed();
    if (text.isEmpty() && m_copied)
        text = QString::fromLatin1(kReplyRequest);
    if (text.isEmpty())
        return;

    // What the user typed or said (not the standard reply, a quick action or a
    // refinement) is kept for Up and Down, even when it cannot be sent now.
    if (!adjust && !m_request.isEmpty() && !m_sendingQuickAction)
        remember(text);

    // From here on this ask replaces whatever stream is still running, including when
    // it cannot be sent for want of a configuration.
    cancelStream();
    m_notice.clear();
    m_waitingForTyping = false;
    if (m_request.isEmpty())
        m_request = text;
    if (!m_config) {
        m_phase = Phase::error(QString::fromLatin1(kNotSignedIn));
        emit changed();
        return;
    }

    m_phase = Phase::thinking();
    m_answer.clear();

    AskRequest request;
    request.text = text;
    request.selection = m_context.selection;
    if (!m_contextWithheld) {
        request.before = m_context.before;
        request.after = m_context.after;
    }
    if (m_context.app)
        request.app = m_context.app->localizedName;
    request.copied = m_copied;
    request.draft = std::move(draft);
    request.adjust = std::move(adjust);
    request.device = QString::fromLatin1(kDevice);

    if (request.adjust)
        m_autoInsert = false;

    startStream(request);
    emit changed();
}

bool Session::sendQuickAction(int index)
{
    if (!m_phase.is(Phase::Kind::Typing) || !m_request.isEmpty() || m_copied || index < 0 ||
        index >= m_quickActions.size())
        return false;
    m_request = m_quickActions.at(index).request;
    const QScopedValueRollback quick(m_sendingQuickAction, true);
    send();
    return true;
}

void Session::sendWithoutContext()
{
    if (m_request.trimmed().isEmpty() && !m_copied)
        return; // nothing to send: the next Return still sends the context
    m_contextWithheld = true;
    send();
}

bool Session::recallOlder()
{
    const std::optional<QString> text = m_history.older(m_request);
    if (text)
        setRequest(*text);
    return text.has_value();
}

bool Session::recallNewer()
{
    const std::optional<QString> text = m_history.newer();
    if (text)
        setRequest(*text);
    return text.has_value();
}

void Session::remember(const QString& request)
{
    // Nothing typed while a password field (or an application that keeps everything to
    // itself) has the focus is written down.
    if (!m_historyEnabled || m_context.isPrivate())
        return;
    RequestHistory history(Preferences::historyPath());
    history.load();
    if (const std::optional<QString> failure = history.add(request))
        qCWarning(lcSession).noquote() << "request not kept in the history:" << *failure;
}

void Session::refine(const QString& instruction)
{
    const QString trimmed = instruction.trimmed();
    if (trimmed.isEmpty() || m_answer.isEmpty() || m_link)
        return;
    m_adjustText.clear();
    send(m_answer, trimmed);
}

QString Session::pasteByHand(const QString& key)
{
    return QString::fromUtf8(kPasteByHand).replace(QLatin1String("Ctrl+V"), key);
}

void Session::insert()
{
    insertAnswer(true);
}

void Session::insertAnswer(bool mayAsk)
{
    if (m_answer.isEmpty() || m_waitingForTyping)
        return;
    const QString text = m_answer;
    const std::optional<RunningApplication> target = m_context.app;
    const AppKeys keys = m_desktop.keysFor(target);
    KeySender* sender = m_desktop.keySender.get();
    if (!keys.paste || (sender && !sender->reaches(target))) {
        // The desktop may let us type once the user says so (GNOME's dialog): ask now,
        // when the user wants the answer in, and insert when it has answered.
        if (keys.paste && mayAsk && sender->canAskToReach(target)) {
            m_waitingForTyping = true;
            m_notice = QString::fromUtf8(kAllowTyping);
            emit changed();
            const quint64 activation = m_activation;
            QPointer<Session> self(this);
            sender->askToReach([self, activation] {
                // A close, a new activation or a refinement in the meantime: the user
                // no longer waits for this insertion.
                if (!self || self->m_activation != activation || !self->m_waitingForTyping)
                    return;
                self->m_waitingForTyping = false;
                self->insertAnswer(false);
            });
            return;
        }
        // Nothing can type into the application (a Wayland window where only XTest is
        // at hand), or no key only pastes there: say so instead of pretending the answer
        // went in, and leave it on the clipboard.
        if (m_desktop.clipboard)
            m_desktop.clipboard->setText(text);
        m_notice = pasteByHand(keys.pasteHint);
        emit changed();
        return;
    }
    close();
    QPointer<Session> self(this);
    const quint64 activation = m_activation;
    Keystroke::insert(m_desktop, text, target, [self, activation, target](const RunningApplication&) {
        // Only while no new activation has begun.
        if (!self || self->m_activation != activation || !self->m_phase.is(Phase::Kind::Idle))
            return;
        const QString name =
            target && target->localizedName ? *target->localizedName : QStringLiteral("The application");
        self->m_phase = Phase::error(QString::fromUtf8(kPasteOpenedDialog).arg(name));
        emit self->changed();
        emit self->attentionAfterClose();
    });
}

void Session::copy()
{
    if (m_desktop.clipboard)
        m_desktop.clipboard->setText(m_answer);
}

void Session::close()
{
    ++m_activation; // before cancel(): see begin()
    FocusContext::stopWatchingLateCopy();
    cancelStream();
    m_dictation->cancel();
    m_phase = Phase::idle();
    m_notice.clear();
    m_waitingForTyping = false;
    emit changed();
    // Copied first: the callback may replace itself.
    if (const std::function<void()> onClose = m_onClose)
        onClose();
}

bool Session::isStreaming() const
{
    return m_stream != nullptr;
}

void Session::startStream(const AskRequest& request)
{
    Q_ASSERT(m_config);
    m_stream = AgentClient::ask(request, *m_config);
    AskStream* stream = m_stream.get();
    // Every handler checks that its stream is still the current one: a replaced or
    // cancelled stream must not touch the fields, whatever it still has in flight.
    connect(stream, &AskStream::event, this, [this, stream](const AskEvent& event) {
        if (m_stream.get() == stream)
            handleEvent(event);
    });
    connect(stream, &AskStream::finished, this, [this, stream] {
        if (m_stream.get() == stream)
            cancelStream();
    });
    connect(stream, &AskStream::failed, this, [this, stream](const AgentError& error) {
        if (m_stream.get() == stream)
            handleFailure(error);
    });
}

void Session::cancelStream()
{
    if (!m_stream)
        return;
    // The stream may be the sender of the signal being handled (an automatic insertion
    // after `done` closes the session): stop it now, free it once control is back in
    // the event loop.
    AskStream* stream = m_stream.release();
    stream->disconnect(this);
    stream->cancel();
    stream->deleteLater();
}

void Session::handleEvent(const AskEvent& event)
{
    switch (event.kind) {
    case AskEvent::Kind::Route: m_routeLabel = event.route + routeSeparator() + event.source; break;
    case AskEvent::Kind::Delta:
        m_answer += event.text;
        m_phase = Phase::answer();
        break;
    case AskEvent::Kind::Link:
        m_link = event.url;
        m_answer = event.text;
        m_phase = Phase::answer();
        break;
    case AskEvent::Kind::Done:
        // asprintf formats in the C locale: always a decimal point.
        m_routeLabel =
            event.route + routeSeparator() + QString::asprintf("%.1f", double(event.ms) / 1000.0) + u's';
        // The service ends a failed answer with `done` too: the failure must stay on screen
        // (and the part before it is not typed into the application), not turn into an
        // answer that looks ready. A delta after the failure has already put the phase back
        // to `answer`.
        if (m_phase.is(Phase::Kind::Error)) {
            emit changed();
            return;
        }
        m_phase = Phase::answer();
        emit changed();
        autoInsertIfDone();
        return;
    case AskEvent::Kind::Failure: m_phase = Phase::error(event.text); break;
    case AskEvent::Kind::Reset: m_answer.clear(); break;
    }
    emit changed();
}

void Session::handleFailure(const AgentError& error)
{
    cancelStream();
    if (error.isCancellation())
        return;
    m_phase = Phase::error(error.description);
    emit changed();
}

void Session::autoInsertIfDone()
{
    if (!m_autoInsert && !Preferences::autoInsert())
        return;
    if (m_answer.isEmpty() || m_answer.startsWith(QStringView(kWarningSign)))
        return;
    insert();
}
