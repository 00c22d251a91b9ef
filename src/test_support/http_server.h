// Tests only: a plain HTTP/1.1 server on a loopback port, on a thread and an io_context of its
// own, that hands every request to a coroutine the test gives. One request per connection; the
// connection closes after the answer.
//
//   HttpTestServer server([](HttpTestRequest r, boost::asio::ip::address peer)
//                             -> boost::asio::awaitable<HttpTestResponse> { co_return ...; });
//   std::string url = server.base_url();   // "http://127.0.0.1:PORT/"
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace zelto::test_support {

using HttpTestRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpTestResponse = boost::beast::http::response<boost::beast::http::string_body>;
using HttpTestHandler =
    std::function<boost::asio::awaitable<HttpTestResponse>(HttpTestRequest, boost::asio::ip::address)>;

class HttpTestServer {
 public:
  explicit HttpTestServer(HttpTestHandler handler);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::size_t requests_served() const noexcept { return served_.load(); }

 private:
  boost::asio::io_context io_;
  HttpTestHandler handler_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> served_{0};
  std::thread thread_;
};

}  // namespace zelto::test_support
