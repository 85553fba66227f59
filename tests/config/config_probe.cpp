// SPDX-License-Identifier: MIT
// Helper process for the configuration tests: the file's location is decided once per
// process, so each location rule needs a fresh one.
//   config_probe path            prints AgentConfig::filePath()
//   config_probe path-twice P    prints it, sets VORNIK_CONFIG_PATH=P, prints it again
//   config_probe save URL TOKEN  saves a record; prints the error, if any
//   config_probe load            prints the loaded server URL, or "absent"
#include "config/agent_config.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "path") == 0) {
        std::printf("%s\n", qPrintable(AgentConfig::filePath()));
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "path-twice") == 0) {
        std::printf("%s\n", qPrintable(AgentConfig::filePath()));
        qputenv("VORNIK_CONFIG_PATH", argv[2]);
        std::printf("%s\n", qPrintable(AgentConfig::filePath()));
        return 0;
    }
    if (argc >= 4 && std::strcmp(argv[1], "save") == 0) {
        const AgentConfig config{QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                                 std::nullopt};
        if (auto error = config.save()) {
            std::printf("%s\n", qPrintable(*error));
            return 1;
        }
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "load") == 0) {
        const std::optional<AgentConfig> config = AgentConfig::load();
        std::printf("%s\n", config ? qPrintable(config->serverURL) : "absent");
        return 0;
    }
    return 64;
}
