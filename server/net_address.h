// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

namespace tolvane::server {

// True for an IP address in 127.0.0.0/8 or ::1 (also written as an IPv4-mapped address or
// in brackets) and for the name "localhost"; any other name, such as "127.example", is not.
bool isLoopbackHost(std::string_view host);

} // namespace tolvane::server
