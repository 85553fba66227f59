// SPDX-License-Identifier: MIT
#pragma once

#include "service/ask_event.h"

#include <QByteArrayView>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Incremental parser of the answer's server-sent events: bytes in, events out (to a
// Handler, or as AskEvents), in any slicing of the input. Needs no event loop and no Qt
// object; one instance per stream. The usual delta line, data: {"t":"..."} with plain
// text, is recognised in one pass over its bytes; every other line takes the full rules.
//
// Lines end at LF, CR or CR LF (also when CR and LF arrive in different feed() calls).
// "event:" lines set the current event name (initially "message", kept across blank
// lines and data lines); each "data:" line whose JSON is an object yields at most one
// event, built by the current name; every other line is ignored. Data lines are never
// joined. Lines that are not valid UTF-8 JSON are ignored.
class EventStreamParser {
public:
    // Receives the events of feed() and finish() in order, as their lines are read.
    class Handler {
    public:
        virtual ~Handler() = default;
        // A delta's text as UTF-8; the view is valid only during the call. Answers are
        // mostly deltas, so they reach the consumer without building an AskEvent.
        virtual void onDelta(std::string_view text) = 0;
        // Every other event.
        virtual void onEvent(AskEvent&& event) = 0;
    };

    EventStreamParser();
    ~EventStreamParser();
    EventStreamParser(const EventStreamParser&) = delete;
    EventStreamParser& operator=(const EventStreamParser&) = delete;

    // Hands the events of every line completed by `bytes` to `handler`.
    void feed(QByteArrayView bytes, Handler& handler);
    // The body ended: a last line without a line end still counts.
    void finish(Handler& handler);

    // The same, appending the events (deltas included) to `out`.
    void feed(QByteArrayView bytes, std::vector<AskEvent>& out);
    void finish(std::vector<AskEvent>& out);

    // The event a data line's JSON gives under `eventName`, or absent when the line is
    // to be ignored. `json` is the text after "data:", already trimmed.
    std::optional<AskEvent> buildEvent(std::string_view eventName, std::string_view json);

    const std::string& currentEventName() const { return m_eventName; }

    // The event names that build an event; Other makes data lines ignored.
    enum class Name { Other, Route, Delta, Reset, Link, Done, Error };

private:
    void handleLine(std::string_view line, Handler& handler);
    inline const char* plainDeltaLine(const char* p, const char* end, Handler& handler);
    inline const char* skipLineEnd(const char* lineEnd, const char* end);
    // False when the line is to be ignored.
    bool dispatch(Name name, std::string_view json, Handler& handler);

    struct Json;
    std::unique_ptr<Json> m_json;
    std::string m_partial;
    std::string m_eventName = "message";
    Name m_name = Name::Other;   // m_eventName, classified once per "event:" line
    bool m_skipLineFeed = false; // the last byte seen was a CR
};

// Removes leading and trailing tabs and Unicode space separators (category Zs) from UTF-8.
std::string_view trimSpaces(std::string_view text);
