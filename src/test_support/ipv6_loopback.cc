/*
 * Learns whether ::1 is usable by binding a throwaway TCP socket to it, and returns the system's
 * message when that fails.
 */
#include "test_support/ipv6_loopback.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace zelto::test_support {

std::optional<std::string> no_ipv6_loopback() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(boost::asio::ip::tcp::v6(), ec);
  // A failed open skips the bind, so the first error is the one reported.
  if (!ec) acceptor.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v6::loopback(), 0), ec);
  if (ec) return "no IPv6 loopback here: " + ec.message();
  return std::nullopt;
}

}  // namespace zelto::test_support
