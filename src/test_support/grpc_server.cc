/*
 * Serves any gRPC method on a loopback port through the generic callback API. The service makes
 * one Reactor per call, which reads one request, records it in the shared State and answers with
 * an empty message or the status set by fail_with; calls() reads the same State.
 */
#include "test_support/grpc_server.h"

#include <gtest/gtest.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

namespace zelto::test_support {

// Shared by the server object, the service and each running reactor. Callbacks run on gRPC's
// threads, so calls and fail_code are touched only under the mutex.
struct GrpcTestServer::State {
  std::mutex mutex;
  std::vector<Call> calls;
  int fail_code = 0;
};

namespace {

// One call: read the one request message, keep it, answer.
class Reactor final : public grpc::ServerGenericBidiReactor {
 public:
  Reactor(grpc::GenericCallbackServerContext* context, std::shared_ptr<GrpcTestServer::State> state)
      : method_(context->method()), state_(std::move(state)) {
    StartRead(&request_);
  }
  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request message"));
      return;
    }
    std::vector<grpc::Slice> slices;
    std::string body;
    // A message may be spread over several slices, which are joined in order.
    if (request_.Dump(&slices).ok()) {
      for (const auto& s : slices) body.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    int code = 0;
    {
      std::lock_guard lock(state_->mutex);
      // Recorded before the outcome is chosen, so calls that are made to fail show up in calls()
      // too.
      state_->calls.push_back({method_, std::move(body)});
      code = state_->fail_code;
    }
    if (code != 0) {
      Finish(grpc::Status(static_cast<grpc::StatusCode>(code), "failing on request"));
      return;
    }
    // One slice of length zero makes a valid message without bytes; a default-constructed
    // ByteBuffer holds no message at all.
    grpc::Slice empty("", 0);
    response_ = grpc::ByteBuffer(&empty, 1);
    StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
  }
  // OnDone is gRPC's last callback for a reactor, so the object made in CreateReactor can go here;
  // until then its buffers are in use.
  void OnDone() override { delete this; }

 private:
  std::string method_;
  std::shared_ptr<GrpcTestServer::State> state_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
};

}  // namespace

struct GrpcTestServer::Service final : grpc::CallbackGenericService {
  explicit Service(std::shared_ptr<State> s) : state(std::move(s)) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    return new Reactor(context, state);
  }
  std::shared_ptr<State> state;
};

GrpcTestServer::GrpcTestServer()
    : state_(std::make_shared<State>()), service_(std::make_unique<Service>(state_)) {
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system choose a free one, known once BuildAndStart has returned.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port <= 0) {
    ADD_FAILURE() << "the gRPC test server did not start";
    return;
  }
  port_ = static_cast<std::uint16_t>(port);
}

GrpcTestServer::~GrpcTestServer() {
  if (server_) server_->Shutdown();
}

std::vector<GrpcTestServer::Call> GrpcTestServer::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

void GrpcTestServer::fail_with(int code) {
  std::lock_guard lock(state_->mutex);
  state_->fail_code = code;
}

}  // namespace zelto::test_support
