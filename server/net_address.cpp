// SPDX-License-Identifier: MIT
#include "server/net_address.h"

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

} // namespace tolvane::server
