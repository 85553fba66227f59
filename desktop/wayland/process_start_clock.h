// SPDX-License-Identifier: MIT
#pragma once

#include <QtGlobal>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

// The clock that orders the hot-key commands a compositor runs (`tolvane --hotkey-down`,
// `--hotkey-up`): when the kernel forked each process. A compositor forks them in the
// order of the key events; the moments they reach main() follow the scheduler instead,
// and on a busy machine a tap's release process often runs first. Header only: the
// short-lived sender reads it before any library of the application is loaded.
namespace ProcessStartClock {

// Now, on the clock the kernel counts process start times with (boot time, in ns).
inline qint64 nowNs()
{
    timespec t{};
    clock_gettime(CLOCK_BOOTTIME, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// When this process was forked, in ns of nowNs()'s clock, to the kernel's clock tick
// (10 ms at the usual 100 Hz); now when /proc cannot tell.
inline qint64 thisProcessNs()
{
    char text[1024] = {};
    if (std::FILE* stat = std::fopen("/proc/self/stat", "r")) {
        const size_t n = std::fread(text, 1, sizeof text - 1, stat);
        std::fclose(stat);
        text[n] = '\0';
    }
    // "pid (name) state ppid ...": the name may hold spaces and parentheses, so fields
    // are counted after its last ')'; the start time is field 22, the 20th after it.
    const char* field = std::strrchr(text, ')');
    for (int i = 0; field && i < 20; ++i) {
        field = std::strchr(field + 1, ' ');
    }
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (!field || ticksPerSecond <= 0)
        return nowNs();
    const unsigned long long ticks = std::strtoull(field + 1, nullptr, 10);
    return qint64(ticks) * (1000000000 / ticksPerSecond);
}

} // namespace ProcessStartClock
