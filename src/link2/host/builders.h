#pragma once
// How the library's own services (the overlay's Babel links, document and attachment sync) use the
// same data-stream interfaces a host uses: bind a topic, connect and wait for the stream, send a
// message and wait for its fate.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "link2/host/datastreams.h"
#include "runtime/channel.h"
#include "runtime/task.h"

namespace zelto::link2::host {

// Owns a connect's handle: dropping it cancels an attempt still running, unless it was detached.
class ConnectionHandle {
 public:
  ConnectionHandle() = default;
  explicit ConnectionHandle(std::shared_ptr<IConnectionHandle> handle) : handle_(std::move(handle)) {}
  ConnectionHandle(ConnectionHandle&&) noexcept = default;
  ConnectionHandle& operator=(ConnectionHandle&& o) noexcept {
    if (this != &o) {
      cancel_held();
      handle_ = std::move(o.handle_);
    }
    return *this;
  }
  ~ConnectionHandle() { cancel_held(); }

  // A handle that does nothing.
  static ConnectionHandle noop() { return ConnectionHandle(noop_connection_handle()); }
  // Lets go without cancelling.
  void detach() && { handle_.reset(); }
  void cancel() {
    if (handle_) handle_->cancel();
  }

 private:
  void cancel_held() {
    if (auto h = std::exchange(handle_, nullptr)) h->cancel();
  }
  std::shared_ptr<IConnectionHandle> handle_;
};

class AcceptorBuilder {
 public:
  AcceptorBuilder(std::shared_ptr<IEndpoint> endpoint, std::string_view topic)
      : endpoint_(std::move(endpoint)), topic_(Topic::try_from(topic)) {}
  AcceptorBuilder& reliability(Reliability r) {
    reliability_ = r;
    return *this;
  }
  // Binds exactly this topic; every incoming candidate goes to `opener`. An invalid topic binds
  // nothing.
  BindResult finish(CandidateCallback opener);  // uses the builder up

 private:
  std::shared_ptr<IEndpoint> endpoint_;
  std::optional<Topic> topic_;
  Reliability reliability_ = Reliability::Reliable;
};

inline AcceptorBuilder bind_topic(std::shared_ptr<IEndpoint> endpoint, std::string_view topic) {
  return AcceptorBuilder(std::move(endpoint), topic);
}

// A connect's result callback that hands the result to `reply`: the endpoint answers once, on
// whichever thread it is on.
ResultCallback reply_to(runtime::oneshot::Sender<ConnectionResult> reply);

// Where the messages of a builder's stream go, one buffer each.
using MessageSender = runtime::mpsc::Sender<SharedBytes>;
using StreamResult = std::expected<std::shared_ptr<IStream>, ConnectionError>;

class ConnectionBuilder {
 public:
  ConnectionBuilder(std::shared_ptr<IEndpoint> endpoint, ConnectTarget target, std::string_view topic)
      : endpoint_(std::move(endpoint)), target_(std::move(target)), topic_(topic) {}
  ConnectionBuilder& reliability(Reliability r) {
    reliability_ = r;
    return *this;
  }
  ConnectionBuilder& flag(bool f) {
    flag_ = f;
    return *this;
  }
  ConnectionBuilder& value(std::uint32_t v) {
    value_ = v;
    return *this;
  }
  ConnectionBuilder& arguments(Payload a) {
    arguments_ = std::move(a);
    return *this;
  }
  // Received messages go here; without it the stream is opened write-only.
  ConnectionBuilder& on_message(MessageSender messages) {
    messages_.emplace(std::move(messages));
    return *this;
  }

  // Connects; the accepted candidate is opened and the stream (or the reason) goes to `done`.
  ConnectionHandle finish(runtime::oneshot::Sender<StreamResult> done);  // uses the builder up
  // The same, waited for. The handle is detached once the answer is in; an answer that never
  // comes (its callback dropped unanswered) is InternalError.
  // The builder moves into the task, so the task may outlive it.
  runtime::Task<StreamResult> finish_async() { return run_async(std::move(*this)); }

 private:
  static runtime::Task<StreamResult> run_async(ConnectionBuilder self);

  std::shared_ptr<IEndpoint> endpoint_;
  ConnectTarget target_;
  std::string topic_;
  Reliability reliability_ = Reliability::Reliable;
  bool flag_ = false;
  std::uint32_t value_ = 0;
  std::optional<Payload> arguments_;
  std::optional<MessageSender> messages_;
};

// Sends one message.
std::shared_ptr<ISendHandle> send_message(IStream& stream, std::span<const std::uint8_t> payload);
// The send's final status, once it has one.
runtime::Task<SendStatus> final_status(std::shared_ptr<ISendHandle> handle);

}  // namespace zelto::link2::host
