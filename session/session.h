// SPDX-License-Identifier: MIT
#pragma once

#include "config/agent_config.h"
#include "desktop/desktop_services.h"
#include "desktop/focus_context.h"
#include "session/quick_actions.h"
#include "session/request_history.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class AskStream;
class Dictation;
struct AgentError;
struct AskEvent;
struct AskRequest;

// The model behind the floating answer panel: one activation from the capture of the
// focused application, through a typed or dictated request and the streamed answer with
// its refinements, to insertion, copy or close. The application creates one Session and
// reuses it for every activation.
//
// Observers redraw from the published fields (phase, request, answer, routeLabel, link,
// context, copied, adjustText); changed() is emitted after every operation or event that
// changed at least one of them. Everything happens on the thread that owns the session,
// the main thread: the answer stream and dictation deliver their results there.
//
// The session reaches the desktop, the service and the microphone only through the
// interfaces it is given, so it runs the same against the real backends and the fakes.
class Session : public QObject {
    Q_OBJECT

public:
    // Where the activation stands. Two phases are equal when they are of the same kind
    // and, for Error, carry the same message.
    struct Phase {
        enum class Kind {
            Error,     // the last ask or the start of dictation failed; message is shown
            Idle,      // no activation; the panel is closed
            Typing,    // the panel waits for a typed request
            Listening, // dictation runs while the hot key is held
            Thinking,  // the ask is sent, no answer text yet
            Answer,    // answer text or a link has arrived; more may still stream
        };

        Kind kind = Kind::Idle;
        QString message; // meaningful for Error only

        static Phase error(QString message) { return {Kind::Error, std::move(message)}; }
        static Phase idle() { return {Kind::Idle, {}}; }
        static Phase typing() { return {Kind::Typing, {}}; }
        static Phase listening() { return {Kind::Listening, {}}; }
        static Phase thinking() { return {Kind::Thinking, {}}; }
        static Phase answer() { return {Kind::Answer, {}}; }

        bool is(Kind k) const { return kind == k; }

        friend bool operator==(const Phase& a, const Phase& b)
        {
            return a.kind == b.kind && (a.kind != Kind::Error || a.message == b.message);
        }
    };

    // Request sent when the user replies to copied text without typing anything.
    static constexpr const char* kReplyRequest = "Write my reply to this message";
    // Error shown when an ask is attempted without a configuration.
    static constexpr const char* kNotSignedIn = "Not signed in. Open Tolvane and sign in.";
    // Shown instead of inserting when no keystroke can reach the application, or none
    // only pastes there; the key is the application's own (pasteByHand()). A notice: the
    // answer is on the clipboard, nothing failed.
    static constexpr const char* kPasteByHand = "Press Ctrl+V to paste";
    static QString pasteByHand(const QString& key);
    // Shown while an insertion waits for the desktop to allow typing into other windows.
    static constexpr const char* kAllowTyping = "Allow typing in the desktop's dialog";
    // An answer beginning with this warning sign is never inserted automatically.
    static constexpr const char16_t* kWarningSign = u"\u26A0\uFE0F";
    // Separator of the route label.
    static constexpr const char16_t* kRouteSeparator = u" \u00B7 ";
    // The `device` of every ask.
    static constexpr const char* kDevice = "mac";
    // Refinement instructions of the panel's "Shorter" and "Longer" buttons.
    static constexpr const char* kShorter = "make it shorter";
    static constexpr const char* kLonger = "make it longer and more detailed";

    // The session keeps its copy of `desktop` and owns `dictation`.
    Session(DesktopServices desktop, std::unique_ptr<Dictation> dictation, QObject* parent = nullptr);
    ~Session() override;

    // Published fields.
    const Phase& phase() const { return m_phase; }
    const QString& request() const { return m_request; }
    const QString& answer() const { return m_answer; }
    const QString& routeLabel() const { return m_routeLabel; }
    const std::optional<QUrl>& link() const { return m_link; }
    const FocusContext& context() const { return m_context; }
    const std::optional<QString>& copied() const { return m_copied; }
    const QString& adjustText() const { return m_adjustText; }
    // What became of an insertion that did not go in at once (kAllowTyping, kPasteByHand);
    // empty otherwise. Cleared by the next begin(), send() and close().
    const QString& notice() const { return m_notice; }
    // The user's quick actions, read at every begin().
    const QList<QuickAction>& quickActions() const { return m_quickActions; }
    // Whether this activation sends the selection without the text around it.
    bool contextWithheld() const { return m_contextWithheld; }

    // Written by the panel (two-way bound text fields, the reply box).
    void setRequest(const QString& request);
    void setAdjustText(const QString& text);
    void setCopied(const std::optional<QString>& copied);

    // Written by the application: the configuration asks are made with, and the action
    // run at the end of every close() (hiding the panel).
    const std::optional<AgentConfig>& config() const { return m_config; }
    void setConfig(const std::optional<AgentConfig>& config);
    void setOnClose(std::function<void()> onClose);

    // Whether this activation inserts its answer automatically when done (set by a
    // dictated begin, cleared by a refinement and by dictation that heard nothing).
    bool autoInsert() const { return m_autoInsert; }
    // Whether an answer stream is being consumed.
    bool isStreaming() const;
    Dictation& dictation() { return *m_dictation; }
    // While listening: the recogniser is still loading its model (for a while now), so
    // nothing can be heard yet.
    bool loadingSpeechModel() const;

    // The clipboard's plain text without surrounding whitespace and line ends; absent
    // when the clipboard holds no text or only whitespace.
    std::optional<QString> clipboardText() const;

    // Starts a new activation: cancels a running stream, captures the focused
    // application (reading the clipboard first when replying to it), resets the fields
    // and waits for typing, or starts dictation when `listening`.
    void begin(bool listening, bool replyToClipboard);
    // Stops dictation and sends the transcript; with nothing heard, goes back to typing.
    // The result arrives later, on this thread, and is dropped if the activation ends
    // first. Does nothing outside the listening phase.
    void finishListening();
    // Sends an ask built from the fields, replacing any stream still running. Does
    // nothing when there is nothing to send.
    void send(std::optional<QString> draft = std::nullopt, std::optional<QString> adjust = std::nullopt);
    // Sends quick action `index` (0-based) as the request; only while typing into an empty
    // field with no copied message, the one place the panel offers them. Returns whether
    // it was sent.
    bool sendQuickAction(int index);
    // Sends the request with the selection but without the text before and after it; so
    // do the refinements of this activation.
    void sendWithoutContext();
    // Up and Down in the request field: the previous (older) or next (newer) request of
    // the history, the typed draft coming back below the newest. Returns false when there
    // is nowhere to go, and the request stays as it is.
    bool recallOlder();
    bool recallNewer();
    // Asks again with the current answer as draft and `instruction` as adjustment.
    void refine(const QString& instruction);
    // Closes the panel and pastes the answer into the captured application. Where keys
    // cannot reach it until the desktop allows typing, asks the desktop first (notice
    // kAllowTyping meanwhile); where they cannot reach it at all, leaves the answer on the
    // clipboard with the notice kPasteByHand and the panel open.
    void insert();
    // Puts the answer on the clipboard; the panel stays open.
    void copy();
    // Ends the activation: cancels the stream and dictation, goes idle, runs onClose.
    void close();

    // Shown after an insertion when the application answered the paste with a window of
    // its own; %1 is its name.
    static constexpr const char* kPasteOpenedDialog =
        "%1 opened a window for the paste: finish the paste there";

signals:
    void changed();
    // The panel has something to say after it was closed (the error phase holds it): show
    // it without taking the keyboard from the application.
    void attentionAfterClose();

private:
    void startStream(const AskRequest& request);
    void cancelStream();
    void handleEvent(const AskEvent& event);
    void handleFailure(const AgentError& error);
    void autoInsertIfDone();
    void insertAnswer(bool mayAsk);
    void remember(const QString& request);

    DesktopServices m_desktop;
    std::unique_ptr<Dictation> m_dictation;

    Phase m_phase;
    QString m_request;
    QString m_answer;
    QString m_routeLabel;
    std::optional<QUrl> m_link;
    FocusContext m_context;
    std::optional<QString> m_copied;
    QString m_adjustText;
    QString m_notice;
    bool m_waitingForTyping = false;
    QList<QuickAction> m_quickActions;
    bool m_contextWithheld = false;
    HistoryCursor m_history;
    bool m_historyEnabled = true;
    // Set while a quick action is being sent: those are one key away, not kept.
    bool m_sendingQuickAction = false;

    std::optional<AgentConfig> m_config;
    std::function<void()> m_onClose;
    bool m_autoInsert = false;

    // The answer stream being consumed (the cancellable task).
    std::unique_ptr<AskStream> m_stream;
    // Increases with every begin() and close(), so a finishListening() result that
    // arrives for an activation that has ended is dropped.
    quint64 m_activation = 0;
};
