// SPDX-License-Identifier: MIT
// libFuzzer target for the configuration file decoder: any bytes decode or are refused
// without a crash, and whatever decodes survives an encode/decode round trip.
#include "config/agent_config.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::optional<AgentConfig> config = AgentConfig::decode(bytes);
    if (config) {
        if (AgentConfig::decode(config->encode()) != config) {
            std::abort();
        }
        (void)config->legacyPairingURL();
    }
    return 0;
}
