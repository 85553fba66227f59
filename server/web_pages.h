// SPDX-License-Identifier: MIT
#pragma once

#include "server/store.h"

#include <string>
#include <vector>

namespace tolvane::server::web {

std::string escape(const std::string& text);

// The sign-in form; `csrf` goes into its hidden field (the same value the server sets as a cookie).
std::string loginPage(const std::string& error, const std::string& email, const std::string& csrf);

struct AccountView {
    User user;
    std::vector<Device> devices;
    std::vector<AskRecord> history;
    std::string search;
    std::string csrf;
    int asksToday = 0;
    int dailyLimit = 0; // 0: no limit
    std::string notice;
};

// One page with two views: the account (settings) and, under the fragment #history,
// the asks. CSS :target switches between them, so the page needs no script.
std::string accountPage(const AccountView& view);

std::string pairPage(const std::string& code);

std::string messagePage(const std::string& title, const std::string& message);

} // namespace tolvane::server::web
