// SPDX-License-Identifier: MIT
#include "server/net_address.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/ip/address.hpp>

#include <strings.h>

namespace tolvane::server {

bool isLoopbackHost(std::string_view host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.size() == 9 && ::strncasecmp(host.data(), "localhost", 9) == 0)
        return true;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(host), ec);
    if (ec)
        return false;
    if (address.is_v4())
        return address.to_v4().is_loopback();
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
    return v6.is_loopback();
}

AllowedHosts::AllowedHosts(const std::vector<std::string>& names)
{
    for (const std::string& name : names)
        if (std::string host = hostName(name); !host.empty())
            m_names.push_back(std::move(host));
}

std::string AllowedHosts::hostName(std::string_view authority)
{
    std::string host;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        host = std::string(
            authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    } else {
        host = std::string(authority.substr(0, authority.find(':')));
    }
    while (!host.empty() && host.back() == '.')
        host.pop_back();
    for (char& c : host)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return host;
}

bool AllowedHosts::allows(std::string_view hostHeader) const
{
    if (hostHeader.empty())
        return true;
    const std::string host = hostName(hostHeader);
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    if (!ec)
        return true;
    constexpr std::string_view kLocal = ".localhost";
    if (host == "localhost" ||
        (host.size() > kLocal.size() &&
         host.compare(host.size() - kLocal.size(), kLocal.size(), kLocal) == 0))
        return true;
    return std::find(m_names.begin(), m_names.end(), host) != m_names.end();
}

} // namespace tolvane::server
