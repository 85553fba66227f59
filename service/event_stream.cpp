// SPDX-License-Identifier: MIT
#include "service/event_stream.h"

#include <simdjson.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr std::string_view kEventField = "event:";
constexpr std::string_view kDataField = "data:";
constexpr auto kDefaultLinkMessage = "My Tolvane is working on it. Follow the progress here: ";

// Length of the tab or Zs space at the start of `s`, 0 if none.
size_t leadingSpace(std::string_view s)
{
    if (s.empty()) {
        return 0;
    }
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    if (b(0) == 0x20 || b(0) == 0x09) {
        return 1;
    }
    if (s.size() >= 2 && b(0) == 0xC2 && b(1) == 0xA0) {
        return 2; // U+00A0
    }
    if (s.size() >= 3) {
        if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) {
            return 3; // U+1680
        }
        if (b(0) == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xAF)) {
            return 3; // U+2000..U+200A, U+202F
        }
        if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) {
            return 3; // U+205F
        }
        if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) {
            return 3; // U+3000
        }
    }
    return 0;
}

size_t trailingSpace(std::string_view s)
{
    if (s.empty()) {
        return 0;
    }
    const unsigned char last = static_cast<unsigned char>(s.back());
    if (last == 0x20 || last == 0x09) {
        return 1;
    }
    if (last < 0x80) {
        return 0;
    }
    for (size_t n : {size_t{2}, size_t{3}}) {
        if (s.size() >= n && leadingSpace(s.substr(s.size() - n)) == n) {
            return n;
        }
    }
    return 0;
}

QString toQString(std::string_view s)
{
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

std::optional<std::string_view> stringMember(simdjson::dom::object& object, std::string_view key)
{
    std::string_view value;
    if (object[key].get_string().get(value) == simdjson::SUCCESS) {
        return value;
    }
    return std::nullopt;
}

// An integer, or a number without fractional part that fits in 64 bits.
std::optional<qint64> integerMember(simdjson::dom::object& object, std::string_view key)
{
    simdjson::dom::element element;
    if (object[key].get(element) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    int64_t integer = 0;
    if (element.get_int64().get(integer) == simdjson::SUCCESS) {
        return integer;
    }
    double number = 0;
    if (element.type() == simdjson::dom::element_type::DOUBLE
        && element.get_double().get(number) == simdjson::SUCCESS && std::isfinite(number)
        && std::trunc(number) == number && number >= -9.2233720368547748e18
        && number < 9.2233720368547748e18) {
        return static_cast<qint64>(number);
    }
    return std::nullopt;
}

// The usual delta line, {"t":"..."} with a plain string (no escapes, no control
// characters): its text without a JSON parse. Anything else takes the full parser.
std::optional<std::string_view> plainDeltaText(std::string_view json)
{
    constexpr std::string_view prefix = "{\"t\":\"";
    constexpr std::string_view suffix = "\"}";
    if (json.size() < prefix.size() + suffix.size() || !json.starts_with(prefix) || !json.ends_with(suffix)) {
        return std::nullopt;
    }
    const std::string_view text = json.substr(prefix.size(), json.size() - prefix.size() - suffix.size());
    for (const char c : text) {
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
            return std::nullopt;
        }
    }
    if (!simdjson::validate_utf8(text.data(), text.size())) {
        return std::nullopt;
    }
    return text;
}

} // namespace

std::string_view trimSpaces(std::string_view text)
{
    while (size_t n = leadingSpace(text)) {
        text.remove_prefix(n);
    }
    while (size_t n = trailingSpace(text)) {
        text.remove_suffix(n);
    }
    return text;
}

struct EventStreamParser::Json {
    simdjson::dom::parser parser;
};

EventStreamParser::EventStreamParser() : m_json(std::make_unique<Json>()) {}
EventStreamParser::~EventStreamParser() = default;

void EventStreamParser::feed(QByteArrayView bytes, std::vector<AskEvent>& out)
{
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    if (p == end) {
        return;
    }
    if (m_skipLineFeed) {
        m_skipLineFeed = false;
        if (*p == '\n') {
            ++p;
        }
    }
    while (p < end) {
        const char* lineEnd = p;
        while (lineEnd < end && *lineEnd != '\n' && *lineEnd != '\r') {
            ++lineEnd;
        }
        if (lineEnd == end) {
            m_partial.append(p, static_cast<size_t>(end - p));
            return;
        }
        if (m_partial.empty()) {
            handleLine(std::string_view(p, static_cast<size_t>(lineEnd - p)), out);
        } else {
            m_partial.append(p, static_cast<size_t>(lineEnd - p));
            handleLine(m_partial, out);
            m_partial.clear();
        }
        p = lineEnd + 1;
        if (*lineEnd == '\r') {
            if (p == end) {
                m_skipLineFeed = true;
            } else if (*p == '\n') {
                ++p;
            }
        }
    }
}

void EventStreamParser::finish(std::vector<AskEvent>& out)
{
    if (!m_partial.empty()) {
        std::string line;
        line.swap(m_partial);
        handleLine(line, out);
    }
    m_skipLineFeed = false;
}

void EventStreamParser::handleLine(std::string_view line, std::vector<AskEvent>& out)
{
    if (line.starts_with(kEventField)) {
        m_eventName = trimSpaces(line.substr(kEventField.size()));
        return;
    }
    if (line.starts_with(kDataField)) {
        if (auto event = buildEvent(m_eventName, trimSpaces(line.substr(kDataField.size())))) {
            out.push_back(std::move(*event));
        }
    }
}

std::optional<AskEvent> EventStreamParser::buildEvent(std::string_view eventName, std::string_view json)
{
    enum class Name { Route, Delta, Reset, Link, Done, Error };
    Name name;
    if (eventName == "delta") {
        name = Name::Delta;
    } else if (eventName == "route") {
        name = Name::Route;
    } else if (eventName == "done") {
        name = Name::Done;
    } else if (eventName == "reset") {
        name = Name::Reset;
    } else if (eventName == "link") {
        name = Name::Link;
    } else if (eventName == "error") {
        name = Name::Error;
    } else {
        return std::nullopt;
    }

    if (name == Name::Delta) {
        if (const auto text = plainDeltaText(json)) {
            return AskEvent::makeDelta(toQString(*text));
        }
    }

    simdjson::dom::object object;
    if (m_json->parser.parse(json.data(), json.size(), true).get_object().get(object)
        != simdjson::SUCCESS) {
        return std::nullopt;
    }

    switch (name) {
    case Name::Delta:
        return AskEvent::makeDelta(toQString(stringMember(object, "t").value_or("")));
    case Name::Route:
        return AskEvent::makeRoute(toQString(stringMember(object, "route").value_or("?")),
                                   toQString(stringMember(object, "source").value_or("?")));
    case Name::Done:
        return AskEvent::makeDone(integerMember(object, "ms").value_or(0),
                                  toQString(stringMember(object, "route").value_or("")));
    case Name::Reset:
        return AskEvent::makeReset();
    case Name::Link: {
        const auto urlText = stringMember(object, "url");
        if (!urlText) {
            return std::nullopt;
        }
        const QString text = toQString(*urlText);
        const QUrl url(text, QUrl::StrictMode);
        if (text.isEmpty() || !url.isValid()) {
            return std::nullopt;
        }
        const auto message = stringMember(object, "message");
        return AskEvent::makeLink(url, message ? toQString(*message)
                                               : QString::fromLatin1(kDefaultLinkMessage) + text);
    }
    case Name::Error:
        return AskEvent::makeFailure(toQString(stringMember(object, "message").value_or("unknown error")));
    }
    return std::nullopt;
}

AskEvent AskEvent::makeRoute(QString route, QString source)
{
    AskEvent e;
    e.kind = Kind::Route;
    e.route = std::move(route);
    e.source = std::move(source);
    return e;
}

AskEvent AskEvent::makeDelta(QString text)
{
    AskEvent e;
    e.kind = Kind::Delta;
    e.text = std::move(text);
    return e;
}

AskEvent AskEvent::makeLink(QUrl url, QString message)
{
    AskEvent e;
    e.kind = Kind::Link;
    e.url = std::move(url);
    e.text = std::move(message);
    return e;
}

AskEvent AskEvent::makeDone(qint64 ms, QString route)
{
    AskEvent e;
    e.kind = Kind::Done;
    e.ms = ms;
    e.route = std::move(route);
    return e;
}

AskEvent AskEvent::makeFailure(QString message)
{
    AskEvent e;
    e.kind = Kind::Failure;
    e.text = std::move(message);
    return e;
}

AskEvent AskEvent::makeReset()
{
    return AskEvent{};
}
