// A connected TCP socket as a connection's byte stream.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <string>
#include <system_error>

#include "transports/model/async_io.h"

namespace zelto::transport_tcp {

// Asio's error as the standard error the byte-stream interface carries; system errors keep
// their errno so that callers can compare them with std::errc.
std::error_code to_std_error(const boost::system::error_code& ec);

// "127.0.0.1:80", "[::1]:80"
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep);

class TcpStream final : public transports::AsyncIO {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  runtime::Task<std::expected<std::size_t, std::error_code>> read(std::span<std::uint8_t> buf) override;
  runtime::Task<std::expected<std::size_t, std::error_code>> write(std::span<const std::uint8_t> buf) override;
  // Writes go straight to the socket: nothing is buffered here.
  runtime::Task<std::expected<void, std::error_code>> flush() override;
  runtime::Task<std::expected<void, std::error_code>> shutdown() override;

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace zelto::transport_tcp
