#include "transport_tcp/stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <sys/socket.h>

#include <cerrno>

namespace zelto::transport_tcp {

namespace {
constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// A cancelled wait ends the task that was cancelled, as every other wait of the runtime does.
void rethrow_if_aborted(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
}
}  // namespace

std::error_code to_std_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return {ec.value(), std::system_category()};
  if (ec.category() == boost::system::generic_category()) return {ec.value(), std::generic_category()};
  return ec;
}

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

runtime::Task<std::expected<std::size_t, std::error_code>> TcpStream::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return 0;
  auto [ec, n] = co_await socket_.async_read_some(boost::asio::buffer(buf.data(), buf.size()), kTuple);
  if (ec == boost::asio::error::eof) co_return 0;
  rethrow_if_aborted(ec);
  if (ec) co_return std::unexpected(to_std_error(ec));
  co_return n;
}

runtime::Task<std::expected<std::size_t, std::error_code>> TcpStream::write(std::span<const std::uint8_t> buf) {
  if (buf.empty()) co_return 0;
  // Straight to the socket first. Asio's own write sends under the descriptor's lock, where the
  // task reading the same socket waits for it on every arrival, and then hands its completion
  // through the scheduler: with many busy connections both cost more than the send. Writes of
  // one stream never overlap (the stream's writer owns them), so only a full socket buffer needs
  // the reactor, whose write waits for room without missing it.
  for (;;) {
    const ssize_t sent = ::send(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) co_return static_cast<std::size_t>(sent);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return std::unexpected(std::error_code(errno, std::system_category()));
    break;
  }
  auto [ec, n] = co_await socket_.async_write_some(boost::asio::buffer(buf.data(), buf.size()), kTuple);
  rethrow_if_aborted(ec);
  if (ec) co_return std::unexpected(to_std_error(ec));
  co_return n;
}

runtime::Task<std::expected<void, std::error_code>> TcpStream::flush() { co_return std::expected<void, std::error_code>{}; }

runtime::Task<std::expected<void, std::error_code>> TcpStream::shutdown() {
  boost::system::error_code ec;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return std::unexpected(to_std_error(ec));
  co_return std::expected<void, std::error_code>{};
}

}  // namespace zelto::transport_tcp
