// SPDX-License-Identifier: MIT
#pragma once

#include "config/outcome.h"

#include <QString>

#include <curl/curl.h>

// libcurl, loaded on first use instead of at start-up: its libraries (OpenSSL, GnuTLS,
// Kerberos, LDAP, ...) and their initialisation cost about 7 ms and 7 MB that the tray
// application and the account commands, which never read a stream on the calling thread,
// should not pay.
struct CurlLibrary {
    decltype(&curl_global_init) global_init;
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_easy_strerror) easy_strerror;
    decltype(&curl_multi_init) multi_init;
    decltype(&curl_multi_add_handle) multi_add_handle;
    decltype(&curl_multi_remove_handle) multi_remove_handle;
    decltype(&curl_multi_perform) multi_perform;
    decltype(&curl_multi_poll) multi_poll;
    decltype(&curl_multi_info_read) multi_info_read;
    decltype(&curl_multi_cleanup) multi_cleanup;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
};

// The loaded and initialised library, or why it cannot be loaded. Loads once; any thread.
Outcome<const CurlLibrary*, QString> curlLibrary();
