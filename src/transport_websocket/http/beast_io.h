// A connection's byte stream (TCP, TLS over TCP, or one HTTP/2 stream) as the stream the HTTP/1.1
// parser and the WebSocket framing read and write. Each operation runs the byte stream's own call
// on the executor the caller's completion belongs to, so a task that drives a read and a write at
// once never has them touch the framing state from two threads. The byte stream is shared with
// the running operations: one that is still finishing keeps it alive after the adapter went.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <span>
#include <utility>

#include "runtime/task.h"
#include "transports/model/async_io.h"

namespace zelto::transport_websocket::http {

// The byte stream's error as the parser's: the end of the stream is Asio's eof.
boost::system::error_code to_beast_error(const std::error_code& ec);

struct IoResult {
  boost::system::error_code ec;
  std::size_t n = 0;
};

runtime::Task<IoResult> read_once(std::shared_ptr<transports::AsyncIO> io, boost::asio::mutable_buffer buf);
runtime::Task<IoResult> write_once(std::shared_ptr<transports::AsyncIO> io, boost::asio::const_buffer buf);
runtime::Task<IoResult> shutdown_once(std::shared_ptr<transports::AsyncIO> io);

class BeastIO {
 public:
  using executor_type = boost::asio::any_io_executor;

  BeastIO(std::shared_ptr<transports::AsyncIO> io, executor_type executor)
      : io_(std::move(io)), executor_(std::move(executor)) {}

  executor_type get_executor() const noexcept { return executor_; }
  const std::shared_ptr<transports::AsyncIO>& io() const noexcept { return io_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (boost::asio::buffer_size(*it) > 0) {
        first = *it;
        break;
      }
    }
    return start(read_once(io_, first), std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    boost::asio::const_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (boost::asio::buffer_size(*it) > 0) {
        first = *it;
        break;
      }
    }
    return start(write_once(io_, first), std::forward<Token>(token));
  }

  template <class Token>
  auto async_shutdown(Token&& token) {
    return start(shutdown_once(io_), std::forward<Token>(token));
  }

 private:
  template <class Token>
  auto start(runtime::Task<IoResult> op, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, runtime::Task<IoResult> op, executor_type fallback) {
          auto ex = boost::asio::get_associated_executor(handler, fallback);
          boost::asio::co_spawn(ex, std::move(op),
                                [h = std::move(handler)](std::exception_ptr e, IoResult r) mutable {
                                  if (e) r = IoResult{boost::asio::error::operation_aborted, 0};
                                  std::move(h)(r.ec, r.n);
                                });
        },
        token, std::move(op), executor_);
  }

  std::shared_ptr<transports::AsyncIO> io_;
  executor_type executor_;
};

// What the library calls to drop a stream it gave up on: the byte stream closes when its last
// holder lets it go, so nothing is done here.
inline void beast_close_socket(BeastIO&) {}

// The closing of a WebSocket's stream: its write direction is closed.
void teardown(boost::beast::role_type role, BeastIO& stream, boost::system::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type, BeastIO& stream, Handler&& handler) {
  stream.async_shutdown([h = std::forward<Handler>(handler)](boost::system::error_code ec, std::size_t) mutable {
    std::move(h)(ec);
  });
}

}  // namespace zelto::transport_websocket::http
