// SPDX-License-Identifier: MIT
// Finds and loads the desktop application module. Its location is fixed relative to the
// executable itself (never taken from the environment), like an $ORIGIN run path.
#include "app/application.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The folder of the running executable, with symbolic links resolved.
std::string executableDirectory()
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return {};
    }
    std::string dir(path, static_cast<size_t>(n));
    const size_t slash = dir.rfind('/');
    return slash == std::string::npos ? std::string() : dir.substr(0, slash);
}

std::vector<std::string> candidates()
{
    const std::string dir = executableDirectory();
    const std::string installed = TOLVANE_APPLICATION_MODULE_DIR;
    std::vector<std::string> out;
    if (!dir.empty()) {
        out.push_back(dir + "/" TOLVANE_APPLICATION_MODULE);
    }
    if (!installed.empty() && installed.front() == '/') {
        out.push_back(installed + "/" TOLVANE_APPLICATION_MODULE);
    } else if (!dir.empty()) {
        out.push_back(dir + "/" + installed + "/" TOLVANE_APPLICATION_MODULE);
    }
    return out;
}

} // namespace

int runApplication(int argc, char** argv)
{
    std::string tried;
    for (const std::string& path : candidates()) {
        if (access(path.c_str(), F_OK) != 0) {
            tried += "\n  " + path + ": " + std::strerror(errno);
            continue;
        }
        // Never closed: the application runs until the process ends.
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            std::fprintf(stderr, "tolvane: cannot load the desktop application: %s\n", dlerror());
            return 1;
        }
        using Entry = int (*)(int, char**);
        auto entry = reinterpret_cast<Entry>(dlsym(module, kApplicationEntryPoint));
        if (!entry) {
            std::fprintf(stderr, "tolvane: %s is not the desktop application module: %s\n", path.c_str(),
                         dlerror());
            return 1;
        }
        return entry(argc, argv);
    }
    std::fprintf(stderr,
                 "tolvane: the desktop application module %s is not installed; looked for:%s\n"
                 "The command-line modes (tolvane --ask TEXT and the account commands) work without it.\n",
                 TOLVANE_APPLICATION_MODULE, tried.c_str());
    return 1;
}
