// SPDX-License-Identifier: MIT
#include "service/curl_library.h"

#include <dlfcn.h>

#include <mutex>
#include <type_traits>

namespace {

// The run-time name of Debian's libcurl4-openssl-dev, the library the headers belong to.
constexpr const char* kSoname = "libcurl.so.4";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kDeepBind = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr int kDeepBind = 0;
#else
constexpr int kDeepBind = RTLD_DEEPBIND;
#endif
#else
constexpr int kDeepBind = RTLD_DEEPBIND;
#endif

struct Loaded {
    CurlLibrary library{};
    bool ok = false;
    const char* error = nullptr;
};

Loaded load()
{
    Loaded loaded;
    // Local: its symbols stay out of the process's global scope. Deep binding lets libcurl
    // and its TLS libraries find their symbols among themselves first instead of searching
    // every library of Qt on each one: a quarter less start-up for `--ask`. Sanitizer
    // runtimes interpose on the C library and refuse it.
    void* handle = dlopen(kSoname, RTLD_LAZY | RTLD_LOCAL | kDeepBind);
    if (!handle) {
        loaded.error = "libcurl.so.4 could not be loaded";
        return loaded;
    }
    bool all = true;
    auto resolve = [&](auto& function, const char* name) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(handle, name));
        all = all && function;
    };
    CurlLibrary& l = loaded.library;
    resolve(l.global_init, "curl_global_init");
    resolve(l.easy_init, "curl_easy_init");
    resolve(l.easy_setopt, "curl_easy_setopt");
    resolve(l.easy_getinfo, "curl_easy_getinfo");
    resolve(l.easy_cleanup, "curl_easy_cleanup");
    resolve(l.easy_strerror, "curl_easy_strerror");
    resolve(l.multi_init, "curl_multi_init");
    resolve(l.multi_add_handle, "curl_multi_add_handle");
    resolve(l.multi_remove_handle, "curl_multi_remove_handle");
    resolve(l.multi_perform, "curl_multi_perform");
    resolve(l.multi_poll, "curl_multi_poll");
    resolve(l.multi_info_read, "curl_multi_info_read");
    resolve(l.multi_cleanup, "curl_multi_cleanup");
    resolve(l.slist_append, "curl_slist_append");
    resolve(l.slist_free_all, "curl_slist_free_all");
    if (!all) {
        loaded.error = "libcurl.so.4 lacks a function this program needs";
        return loaded;
    }
    if (l.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        loaded.error = "libcurl could not be initialised";
        return loaded;
    }
    loaded.ok = true;
    return loaded;
}

std::once_flag g_once;
Loaded g_loaded;

} // namespace

Outcome<const CurlLibrary*, QString> curlLibrary()
{
    std::call_once(g_once, [] { g_loaded = load(); });
    if (!g_loaded.ok)
        return QString::fromUtf8(g_loaded.error);
    return &g_loaded.library;
}
