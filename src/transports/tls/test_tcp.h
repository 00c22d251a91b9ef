// Byte streams over loopback TCP for the TLS tests and benchmarks.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <utility>

#include "runtime/task.h"
#include "transports/model/async_io.h"

namespace zelto::transports::tls::testing {

// A byte stream over a TCP socket.
class TcpIO final : public AsyncIO {
 public:
  explicit TcpIO(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
    // As the TCP transport does: small writes (a hello, a TLS flight) leave at once.
    boost::system::error_code ignored;
    socket_.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  }

  runtime::Task<std::expected<std::size_t, std::error_code>> read(std::span<std::uint8_t> buf) override {
    auto [ec, n] = co_await socket_.async_read_some(boost::asio::buffer(buf.data(), buf.size()),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::eof) co_return 0;
    if (ec) co_return std::unexpected(std::error_code(ec));
    co_return n;
  }
  runtime::Task<std::expected<std::size_t, std::error_code>> write(std::span<const std::uint8_t> buf) override {
    auto [ec, n] = co_await socket_.async_write_some(boost::asio::buffer(buf.data(), buf.size()),
                                                     boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::unexpected(std::error_code(ec));
    co_return n;
  }
  runtime::Task<std::expected<void, std::error_code>> flush() override { co_return std::expected<void, std::error_code>{}; }
  runtime::Task<std::expected<void, std::error_code>> shutdown() override {
    boost::system::error_code ec;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) co_return std::unexpected(std::error_code(ec));
    co_return std::expected<void, std::error_code>{};
  }

 private:
  boost::asio::ip::tcp::socket socket_;
};

// A listening socket on the loopback interface.
class Listener {
 public:
  static runtime::Task<std::unique_ptr<Listener>> open() {
    auto ex = co_await boost::asio::this_coro::executor;
    co_return std::unique_ptr<Listener>(new Listener(boost::asio::ip::tcp::acceptor(
        ex, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0))));
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  runtime::Task<BoxedAsyncIO> accept() {
    auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
    co_return std::make_unique<TcpIO>(std::move(socket));
  }

 private:
  explicit Listener(boost::asio::ip::tcp::acceptor a) : acceptor_(std::move(a)) {}
  boost::asio::ip::tcp::acceptor acceptor_;
};

inline runtime::Task<BoxedAsyncIO> connect_to(std::uint16_t port) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::ip::tcp::socket socket(ex);
  co_await socket.async_connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port),
                                boost::asio::use_awaitable);
  co_return std::make_unique<TcpIO>(std::move(socket));
}

// Both ends of one loopback TCP connection: the dialled (client) end first.
inline runtime::Task<std::pair<BoxedAsyncIO, BoxedAsyncIO>> tcp_pair() {
  auto listener = co_await Listener::open();
  auto client = co_await connect_to(listener->port());
  auto server = co_await listener->accept();
  co_return std::make_pair(std::move(client), std::move(server));
}

}  // namespace zelto::transports::tls::testing
