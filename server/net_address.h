// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane::server {

// True for an IP address in 127.0.0.0/8 or ::1 (also written as an IPv4-mapped address or
// in brackets) and for the name "localhost"; any other name, such as "127.example", is not.
bool isLoopbackHost(std::string_view host);

// The host names this server answers to, checked against each request's Host header so
// that a page whose name was pointed at this server (DNS rebinding) is refused. Addresses
// are always allowed (a browser sends one only to a page served from it), and so are
// "localhost" and names under ".localhost", which browsers keep on this computer.
class AllowedHosts {
public:
    // Names as typed (any case, a trailing dot or a port are ignored).
    explicit AllowedHosts(const std::vector<std::string>& names);
    // True for an empty header (HTTP/1.0 may send none).
    bool allows(std::string_view hostHeader) const;
    // "Example.COM.:8443" -> "example.com", "[::1]:80" -> "::1".
    static std::string hostName(std::string_view authority);

private:
    std::vector<std::string> m_names;
};

} // namespace tolvane::server
