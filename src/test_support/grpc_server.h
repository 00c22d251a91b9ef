// Tests only: a gRPC server on a loopback port that takes every call of any method (no generated
// service code), keeps the method and the request's bytes, and answers with an empty message, or
// with the status the test sets.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace grpc {
class Server;
}

namespace zelto::test_support {

class GrpcTestServer {
 public:
  struct Call {
    std::string method;
    std::string body;
  };

  GrpcTestServer();
  ~GrpcTestServer();
  GrpcTestServer(const GrpcTestServer&) = delete;
  GrpcTestServer& operator=(const GrpcTestServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Call> calls() const;
  // Calls from now on fail with this gRPC status code (0 answers again).
  void fail_with(int code);

  struct State;

 private:
  std::shared_ptr<State> state_;
  struct Service;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::uint16_t port_ = 0;
};

}  // namespace zelto::test_support
