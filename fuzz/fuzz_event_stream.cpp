// SPDX-License-Identifier: MIT
// libFuzzer target for the answer-stream parser. The first byte picks a slice size, so
// the same bytes are also fed in pieces; both ways must give the same events.
#include "service/event_stream.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const size_t slice = 1 + data[0] % 17;
    const QByteArrayView body(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));

    EventStreamParser whole;
    std::vector<AskEvent> a;
    whole.feed(body, a);
    whole.finish(a);

    EventStreamParser pieces;
    std::vector<AskEvent> b;
    for (qsizetype i = 0; i < body.size(); i += static_cast<qsizetype>(slice)) {
        pieces.feed(body.sliced(i, std::min<qsizetype>(static_cast<qsizetype>(slice), body.size() - i)), b);
    }
    pieces.finish(b);

    if (a != b) {
        std::abort();
    }
    return 0;
}
