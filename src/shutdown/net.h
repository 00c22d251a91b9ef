#pragma once
// Shutdown of addresses: IP addresses, TCP and UDP socket addresses and URLs are plain values
// and complete at once with the empty residue; nothing is closed or resolved. Include where a
// component holding one is shut down (the user links Boost::url for the URL types).

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "shutdown/shutdown.h"

namespace zelto::shutdown {

template <>
struct IsPlain<boost::asio::ip::address> : std::true_type {};
template <>
struct IsPlain<boost::asio::ip::address_v4> : std::true_type {};
template <>
struct IsPlain<boost::asio::ip::address_v6> : std::true_type {};
template <>
struct IsPlain<boost::asio::ip::tcp::endpoint> : std::true_type {};
template <>
struct IsPlain<boost::asio::ip::udp::endpoint> : std::true_type {};
template <>
struct IsPlain<boost::urls::url> : std::true_type {};
template <>
struct IsPlain<boost::urls::url_view> : std::true_type {};

}  // namespace zelto::shutdown
