#include "transport_websocket/http/beast_io.h"

namespace zelto::transport_websocket::http {

boost::system::error_code to_beast_error(const std::error_code& ec) {
  if (!ec) return {};
  if (ec == transports::unexpected_eof()) return boost::asio::error::eof;
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return boost::system::error_code(ec.value(), boost::system::system_category());
  }
  return boost::system::error_code(ec);
}

runtime::Task<IoResult> read_once(std::shared_ptr<transports::AsyncIO> io, boost::asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return IoResult{};
  auto r = co_await io->read(std::span<std::uint8_t>(static_cast<std::uint8_t*>(buf.data()), buf.size()));
  if (!r) co_return IoResult{to_beast_error(r.error()), 0};
  if (*r == 0) co_return IoResult{boost::asio::error::eof, 0};
  co_return IoResult{{}, *r};
}

runtime::Task<IoResult> write_once(std::shared_ptr<transports::AsyncIO> io, boost::asio::const_buffer buf) {
  if (buf.size() == 0) co_return IoResult{};
  auto r = co_await io->write(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(buf.data()), buf.size()));
  if (!r) co_return IoResult{to_beast_error(r.error()), 0};
  if (*r == 0) co_return IoResult{boost::asio::error::broken_pipe, 0};
  auto flushed = co_await io->flush();
  if (!flushed) co_return IoResult{to_beast_error(flushed.error()), *r};
  co_return IoResult{{}, *r};
}

runtime::Task<IoResult> shutdown_once(std::shared_ptr<transports::AsyncIO> io) {
  auto r = co_await io->shutdown();
  // A client that closed its side first leaves nothing to shut down: the closing is complete.
  if (!r && r.error() == std::errc::not_connected) co_return IoResult{};
  co_return IoResult{r ? boost::system::error_code{} : to_beast_error(r.error()), 0};
}

void teardown(boost::beast::role_type, BeastIO&, boost::system::error_code& ec) {
  // Only the asynchronous closing is used; a synchronous one has nothing to run on.
  ec = boost::asio::error::operation_not_supported;
}

}  // namespace zelto::transport_websocket::http
