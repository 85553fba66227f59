// SPDX-License-Identifier: MIT
// Throughput of the answer-stream parser on a 100 MB synthetic stream, fed in 16 KB reads
// as the network would deliver it. Prints MB/s and events/s, for events built as AskEvents
// (the panel's path) and for deltas handed over in place (the command line's path).
#include "service/event_stream.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr size_t kStreamBytes = 100u * 1024u * 1024u;
constexpr size_t kReadSize = 16 * 1024;

struct Stream {
    std::string bytes;
    size_t events = 0;
};

// Mostly deltas of a few words, as answers are, with the other events sprinkled in.
const Stream& syntheticStream()
{
    static const Stream stream = [] {
        Stream s;
        s.bytes.reserve(kStreamBytes + 256);
        s.bytes += "event: route\ndata: {\"route\":\"fast\",\"source\":\"local\"}\n\nevent: delta\n";
        s.events = 1;
        const char* words[] = {"Hello",       " there",        ", here is", " the answer",
                               " caf\\u00e9", " \xe2\x9c\x93", "."};
        size_t i = 0;
        while (s.bytes.size() < kStreamBytes) {
            s.bytes += "data: {\"t\":\"";
            s.bytes += words[i % 7];
            s.bytes += "\"}\n\n";
            ++s.events;
            ++i;
            if (i % 5000 == 0) {
                s.bytes += ": keep-alive\nevent: error\ndata: {\"message\":\"hiccup\"}\nevent: delta\r\n";
                ++s.events;
            }
        }
        s.bytes += "event: done\ndata: {\"ms\":1834,\"route\":\"fast\"}\n";
        ++s.events;
        return s;
    }();
    return stream;
}

void parseStream(benchmark::State& state)
{
    const Stream& stream = syntheticStream();
    size_t events = 0;
    for (auto _ : state) {
        EventStreamParser parser;
        std::vector<AskEvent> out;
        out.reserve(1024);
        for (size_t off = 0; off < stream.bytes.size(); off += kReadSize) {
            const size_t n = std::min(kReadSize, stream.bytes.size() - off);
            parser.feed(QByteArrayView(stream.bytes.data() + off, static_cast<qsizetype>(n)), out);
            events += out.size();
            out.clear();
        }
        parser.finish(out);
        events += out.size();
    }
    if (events != stream.events * static_cast<size_t>(state.iterations())) {
        state.SkipWithError("wrong number of events");
    }
    state.SetBytesProcessed(static_cast<int64_t>(stream.bytes.size()) * state.iterations());
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
    state.counters["s/event"] = benchmark::Counter(static_cast<double>(events),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The command line's path: deltas reach the handler as UTF-8 views, no AskEvent is built.
class CountingHandler final : public EventStreamParser::Handler {
public:
    void onDelta(std::string_view text) override
    {
        ++events;
        bytes += text.size();
    }
    void onEvent(AskEvent&&) override { ++events; }
    size_t events = 0;
    size_t bytes = 0;
};

void parseStreamInPlace(benchmark::State& state)
{
    const Stream& stream = syntheticStream();
    size_t events = 0;
    for (auto _ : state) {
        EventStreamParser parser;
        CountingHandler handler;
        for (size_t off = 0; off < stream.bytes.size(); off += kReadSize) {
            const size_t n = std::min(kReadSize, stream.bytes.size() - off);
            parser.feed(QByteArrayView(stream.bytes.data() + off, static_cast<qsizetype>(n)), handler);
        }
        parser.finish(handler);
        benchmark::DoNotOptimize(handler.bytes);
        events += handler.events;
    }
    if (events != stream.events * static_cast<size_t>(state.iterations())) {
        state.SkipWithError("wrong number of events");
    }
    state.SetBytesProcessed(static_cast<int64_t>(stream.bytes.size()) * state.iterations());
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
    state.counters["s/event"] = benchmark::Counter(static_cast<double>(events),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(parseStreamInPlace)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(parseStream)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK_MAIN();
