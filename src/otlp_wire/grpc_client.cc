/*
 * Sends protobuf bytes that are already encoded as single blocking gRPC calls. build checks the
 * endpoint and makes a channel and a generic stub, which copies of the client share; unary runs
 * one call on a completion queue of its own and turns any failure into text.
 */
#include "otlp_wire/grpc_client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <boost/url/parse.hpp>

#include "otlp_wire/http_client.h"

namespace zelto::otlp_wire {

struct OtlpGrpcClient::Channel {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<grpc::GenericStub> stub;
};

std::expected<OtlpGrpcClient, std::string> OtlpGrpcClient::build(const std::string& endpoint) {
  auto u = boost::urls::parse_absolute_uri(endpoint);
  if (!u) return std::unexpected("invalid OTLP endpoint URL");
  const bool tls = u->scheme() == "https";
  if (!tls && u->scheme() != "http") return std::unexpected("OTLP gRPC endpoint must use HTTP or HTTPS");
  if (u->encoded_host().empty()) return std::unexpected("OTLP gRPC endpoint has no host");
  // An IPv6 literal keeps its brackets: "[::1]:4317".
  std::string target = std::string(u->encoded_host());
  // Only host and port are used, and a path is ignored. Without a port an https URL gets 443 and
  // an http one 80.
  target += ":" + (u->has_port() ? std::string(u->port()) : std::string(tls ? "443" : "80"));
  auto credentials = tls ? grpc::SslCredentials(grpc::SslCredentialsOptions()) : grpc::InsecureChannelCredentials();
  auto channel = grpc::CreateChannel(target, credentials);
  if (!channel) return std::unexpected("unable to create the OTLP gRPC channel");
  auto state = std::make_shared<Channel>();
  // The stub takes its reference before the move below empties the local pointer.
  state->stub = std::make_unique<grpc::GenericStub>(channel);
  state->channel = std::move(channel);
  return OtlpGrpcClient(std::move(state));
}

std::expected<void, std::string> OtlpGrpcClient::unary(std::string_view method, std::string body) const {
  // A ClientContext serves one call only, so each request makes its own.
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kRequestTimeout);
  grpc::Slice slice(body);
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  grpc::Status status;
  grpc::CompletionQueue queue;
  auto call = channel_->stub->PrepareUnaryCall(&context, std::string(method), request, &queue);
  call->StartCall();
  int tag = 0;
  // Only registers where the result goes. response and status are filled by the time the queue
  // delivers the tag, so they must outlive the wait and not be read before it.
  call->Finish(&response, &status, &tag);
  void* got = nullptr;
  bool ok = false;
  // The call's deadline bounds this wait; Finish always delivers its tag.
  const bool delivered = queue.Next(&got, &ok);
  // gRPC requires a queue to be shut down and drained before it is destroyed.
  queue.Shutdown();
  while (queue.Next(&got, &ok)) {
  }
  if (!delivered) return std::unexpected(std::string("OTLP gRPC call ended without a status"));
  if (!status.ok()) {
    return std::unexpected("OTLP gRPC export failed with status " + std::to_string(status.error_code()) + ": " +
                           status.error_message());
  }
  return {};
}

}  // namespace zelto::otlp_wire
