// SPDX-License-Identifier: MIT
#pragma once

#include "service/ask_event.h"

#include <QByteArrayView>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Incremental parser of the answer's server-sent events: bytes in, AskEvents out, in any
// slicing of the input. Needs no event loop and no Qt object; one instance per stream.
//
// Lines end at LF, CR or CR LF (also when CR and LF arrive in different feed() calls).
// "event:" lines set the current event name (initially "message", kept across blank
// lines and data lines); each "data:" line whose JSON is an object yields at most one
// event, built by the current name; every other line is ignored. Data lines are never
// joined. Lines that are not valid UTF-8 JSON are ignored.
class EventStreamParser {
public:
    EventStreamParser();
    ~EventStreamParser();
    EventStreamParser(const EventStreamParser&) = delete;
    EventStreamParser& operator=(const EventStreamParser&) = delete;

    // Appends the events of every line completed by `bytes` to `out`.
    void feed(QByteArrayView bytes, std::vector<AskEvent>& out);
    // The body ended: a last line without a line end still counts.
    void finish(std::vector<AskEvent>& out);

    // The event a data line's JSON gives under `eventName`, or absent when the line is
    // to be ignored. `json` is the text after "data:", already trimmed.
    std::optional<AskEvent> buildEvent(std::string_view eventName, std::string_view json);

    const std::string& currentEventName() const { return m_eventName; }

private:
    void handleLine(std::string_view line, std::vector<AskEvent>& out);

    struct Json;
    std::unique_ptr<Json> m_json;
    std::string m_partial;
    std::string m_eventName = "message";
    bool m_skipLineFeed = false; // the last byte seen was a CR
};

// Removes leading and trailing tabs and Unicode space separators (category Zs) from UTF-8.
std::string_view trimSpaces(std::string_view text);
