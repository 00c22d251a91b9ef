/*
 * Accepts loopback connections and answers each with what the test's handler returns. The
 * constructor binds the port, queues the accept loop and only then starts the thread that runs the
 * io_context. The loop spawns one coroutine per connection, which reads a request, awaits the
 * handler, writes the answer and counts it. The handler thus runs on the server's thread, not the
 * test's.
 */
#include "test_support/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <memory>

namespace zelto::test_support {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
// Errors arrive as the tuple's first element instead of being thrown, so a dropped connection just
// ends its own coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> serve(tcp::socket socket, HttpTestHandler handler, std::atomic<std::size_t>* served) {
  boost::beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  // A body over 8 MiB fails the read, and the connection then closes without an answer.
  parser.body_limit(8 * 1024 * 1024);
  auto [rec, n] = co_await http::async_read(socket, buffer, parser, kTuple);
  (void)n;
  if (rec) co_return;
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec).address();
  HttpTestResponse response = co_await handler(parser.release(), peer);
  response.keep_alive(false);
  // Sets Content-Length from the body, so it has to follow the handler's last change.
  response.prepare_payload();
  auto [wec, w] = co_await http::async_write(socket, response, kTuple);
  (void)wec;
  (void)w;
  served->fetch_add(1);
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, HttpTestHandler handler,
                                  std::atomic<std::size_t>* served) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(acceptor->get_executor(), serve(std::move(socket), handler, served), asio::detached);
  }
}

}  // namespace

HttpTestServer::HttpTestServer(HttpTestHandler handler) : handler_(std::move(handler)) {
  // Port 0 has the system pick a free port, read back on the next line for base_url().
  auto acceptor = std::make_shared<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = acceptor->local_endpoint().port();
  asio::co_spawn(io_, accept_loop(acceptor, handler_, &served_), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

HttpTestServer::~HttpTestServer() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace zelto::test_support
