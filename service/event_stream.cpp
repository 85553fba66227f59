// SPDX-License-Identifier: MIT
#include "service/event_stream.h"

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cmath>
#include <cstdint>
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
    if (element.type() == simdjson::dom::element_type::DOUBLE &&
        element.get_double().get(number) == simdjson::SUCCESS && std::isfinite(number) &&
        std::trunc(number) == number && number >= -9.2233720368547748e18 && number < 9.2233720368547748e18) {
        return static_cast<qint64>(number);
    }
    return std::nullopt;
}

// Whether 8 bytes hold none of '"', '\\', a control character or a non-ASCII byte. Each
// test is exact as a yes/no answer (a borrow only spreads above a byte that matched).
bool isPlainAscii8(std::uint64_t x)
{
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t high = 0x8080808080808080ULL;
    const auto hasZero = [](std::uint64_t v) { return (v - ones) & ~v & high; };
    const std::uint64_t below = (x - ones * 0x20) & ~x & high; // some byte < 0x20 (given x < 0x80)
    return ((x & high) | below | hasZero(x ^ (ones * '"')) | hasZero(x ^ (ones * '\\'))) == 0;
}

// Whether a JSON string's content is plain ASCII text that needs no unescaping.
bool isPlainAscii(std::string_view text)
{
    const char* p = text.data();
    size_t n = text.size();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t block;
        std::memcpy(&block, p, 8);
        if (!isPlainAscii8(block)) {
            return false;
        }
    }
    for (; n > 0; ++p, --n) {
        const auto b = static_cast<unsigned char>(*p);
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) {
            return false;
        }
    }
    return true;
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
    if (isPlainAscii(text)) {
        return text;
    }
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b == '"' || b == '\\' || b < 0x20) {
            return std::nullopt;
        }
    }
    if (!simdjson::validate_utf8(text.data(), text.size())) {
        return std::nullopt;
    }
    return text;
}

// The first LF or CR in [p, end), or end.
const char* findLineEnd(const char* p, const char* const end)
{
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    while (end - p >= 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const int mask =
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, lf), _mm_cmpeq_epi8(block, cr)));
        if (mask != 0) {
            return p + __builtin_ctz(static_cast<unsigned>(mask));
        }
        p += 16;
    }
#endif
    while (p < end && *p != '\n' && *p != '\r') {
        ++p;
    }
    return p;
}

EventStreamParser::Name classify(std::string_view eventName)
{
    using Name = EventStreamParser::Name;
    if (eventName == "delta") {
        return Name::Delta;
    }
    if (eventName == "route") {
        return Name::Route;
    }
    if (eventName == "done") {
        return Name::Done;
    }
    if (eventName == "reset") {
        return Name::Reset;
    }
    if (eventName == "link") {
        return Name::Link;
    }
    if (eventName == "error") {
        return Name::Error;
    }
    return Name::Other;
}

// Keeps every event, deltas included, as AskEvents.
class Collector final : public EventStreamParser::Handler {
public:
    explicit Collector(std::vector<AskEvent>& out) : m_out(out) {}
    void onDelta(std::string_view text) override { m_out.push_back(AskEvent::makeDelta(toQString(text))); }
    void onEvent(AskEvent&& event) override { m_out.push_back(std::move(event)); }

private:
    std::vector<AskEvent>& m_out;
};

// Keeps the one event of buildEvent().
class Single final : public EventStreamParser::Handler {
public:
    void onDelta(std::string_view text) override { event = AskEvent::makeDelta(toQString(text)); }
    void onEvent(AskEvent&& e) override { event = std::move(e); }
    std::optional<AskEvent> event;
};

} // namespace

std::string_view trimSpaces(std::string_view text)
{
    // Most lines hold at most ASCII spaces around their value.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    if (text.empty() ||
        (static_cast<unsigned char>(text.front()) < 0x80 && static_cast<unsigned char>(text.back()) < 0x80)) {
        return text;
    }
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

EventStreamParser::EventStreamParser() : m_json(std::make_unique<Json>())
{
}
EventStreamParser::~EventStreamParser() = default;

inline const char* EventStreamParser::skipLineEnd(const char* lineEnd, const char* end)
{
    const char* p = lineEnd + 1;
    if (*lineEnd == '\r') {
        if (p == end) {
            m_skipLineFeed = true;
        } else if (*p == '\n') {
            ++p;
        }
    }
    return p;
}

// The usual line of an answer, data: {"t":"..."} with plain text, handled in one pass
// over its bytes. Returns the line's end (its CR or LF) once the delta was delivered;
// null for any other line, which then takes the general path.
inline const char* EventStreamParser::plainDeltaLine(const char* p, const char* end, Handler& handler)
{
    constexpr std::string_view prefix = "data: {\"t\":\"";
    if (static_cast<size_t>(end - p) < prefix.size() || std::memcmp(p, prefix.data(), prefix.size()) != 0) {
        return nullptr;
    }
    const char* const text = p + prefix.size();
    const char* q = text;
    bool ascii = true;
    // Stop at the first '"', '\\' or control character (line ends included).
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    for (; end - q >= 16; q += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        const __m128i special =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                         _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
        const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
        if (mask != 0) {
            const unsigned at = static_cast<unsigned>(__builtin_ctz(mask));
            ascii = ascii && (high & ((1u << at) - 1)) == 0;
            q += at;
            break;
        }
        ascii = ascii && high == 0;
    }
#endif
    for (; q < end; ++q) {
        const auto b = static_cast<unsigned char>(*q);
        if (b == '"' || b == '\\' || b < 0x20) {
            break;
        }
        ascii = ascii && b < 0x80;
    }
    if (end - q < 3 || q[0] != '"' || q[1] != '}' || (q[2] != '\n' && q[2] != '\r')) {
        return nullptr;
    }
    const std::string_view delta(text, static_cast<size_t>(q - text));
    if (!ascii && !simdjson::validate_utf8(delta.data(), delta.size())) {
        return nullptr;
    }
    handler.onDelta(delta);
    return q + 2;
}

void EventStreamParser::feed(QByteArrayView bytes, Handler& handler)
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
    if (!m_partial.empty() && p < end) {
        // The line the previous piece ended in.
        const char* lineEnd = findLineEnd(p, end);
        m_partial.append(p, static_cast<size_t>(lineEnd - p));
        if (lineEnd == end) {
            return;
        }
        handleLine(m_partial, handler);
        m_partial.clear();
        p = skipLineEnd(lineEnd, end);
    }
    while (p < end) {
        if (*p == '\n') {
            ++p; // an empty line
            continue;
        }
        const char* lineEnd = m_name == Name::Delta ? plainDeltaLine(p, end, handler) : nullptr;
        if (!lineEnd) {
            lineEnd = findLineEnd(p, end);
            if (lineEnd == end) {
                m_partial.append(p, static_cast<size_t>(end - p));
                return;
            }
            handleLine(std::string_view(p, static_cast<size_t>(lineEnd - p)), handler);
        }
        p = skipLineEnd(lineEnd, end);
    }
}

void EventStreamParser::finish(Handler& handler)
{
    if (!m_partial.empty()) {
        std::string line;
        line.swap(m_partial);
        handleLine(line, handler);
    }
    m_skipLineFeed = false;
}

void EventStreamParser::feed(QByteArrayView bytes, std::vector<AskEvent>& out)
{
    Collector collector(out);
    feed(bytes, collector);
}

void EventStreamParser::finish(std::vector<AskEvent>& out)
{
    Collector collector(out);
    finish(collector);
}

void EventStreamParser::handleLine(std::string_view line, Handler& handler)
{
    if (line.starts_with(kDataField)) {
        if (m_name != Name::Other) {
            dispatch(m_name, trimSpaces(line.substr(kDataField.size())), handler);
        }
        return;
    }
    if (line.starts_with(kEventField)) {
        m_eventName = trimSpaces(line.substr(kEventField.size()));
        m_name = classify(m_eventName);
    }
}

std::optional<AskEvent> EventStreamParser::buildEvent(std::string_view eventName, std::string_view json)
{
    Single single;
    dispatch(classify(eventName), json, single);
    return std::move(single.event);
}

bool EventStreamParser::dispatch(Name name, std::string_view json, Handler& handler)
{
    if (name == Name::Other) {
        return false;
    }
    if (name == Name::Delta) {
        if (const auto text = plainDeltaText(json)) {
            handler.onDelta(*text);
            return true;
        }
    }

    simdjson::dom::object object;
    if (m_json->parser.parse(json.data(), json.size(), true).get_object().get(object) != simdjson::SUCCESS) {
        return false;
    }

    switch (name) {
    case Name::Other: return false;
    case Name::Delta: handler.onDelta(stringMember(object, "t").value_or("")); return true;
    case Name::Route:
        handler.onEvent(AskEvent::makeRoute(toQString(stringMember(object, "route").value_or("?")),
                                            toQString(stringMember(object, "source").value_or("?"))));
        return true;
    case Name::Done:
        handler.onEvent(AskEvent::makeDone(integerMember(object, "ms").value_or(0),
                                           toQString(stringMember(object, "route").value_or(""))));
        return true;
    case Name::Reset: handler.onEvent(AskEvent::makeReset()); return true;
    case Name::Link: {
        const auto urlText = stringMember(object, "url");
        if (!urlText) {
            return false;
        }
        const QString text = toQString(*urlText);
        const QUrl url(text, QUrl::StrictMode);
        if (text.isEmpty() || !url.isValid()) {
            return false;
        }
        const auto message = stringMember(object, "message");
        handler.onEvent(AskEvent::makeLink(
            url, message ? toQString(*message) : QString::fromLatin1(kDefaultLinkMessage) + text));
        return true;
    }
    case Name::Error:
        handler.onEvent(
            AskEvent::makeFailure(toQString(stringMember(object, "message").value_or("unknown error"))));
        return true;
    }
    return false;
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
