#pragma once
// The blocking gRPC client of the OTLP exports: one unary call per request,
// the protobuf body sent as it stands (no generated service code), over a
// channel to the endpoint's host and port: plain for an "http" URL, TLS over
// the system's trust store for "https". Calls time out after kRequestTimeout.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace zelto::otlp_wire {

class OtlpGrpcClient {
 public:
  // Fails when `endpoint` is not an absolute http or https URL with a host.
  // Connecting waits for the first call.
  static std::expected<OtlpGrpcClient, std::string> build(const std::string& endpoint);

  // `method` is the full method path, "/package.Service/Method".
  std::expected<void, std::string> unary(std::string_view method, std::string body) const;

 private:
  struct Channel;
  explicit OtlpGrpcClient(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<Channel> channel_;
};

}  // namespace zelto::otlp_wire
