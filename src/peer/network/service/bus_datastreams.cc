#include "peer/network/service/bus_datastreams.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "link2/host/builders.h"
#include "link2/host/datastreams.h"
#include "runtime/channel.h"

namespace zelto::peer::network::service {
namespace {

using link2::host::IStream;
using link2::host::IStreamCandidate;

// The inbox of one open stream: the receive callback feeds it and the close callback drops it, so
// the reader's queue ends with the stream even while the stream object lives on.
struct InboxSlot {
  std::mutex mu;
  std::optional<StreamInbox> inbox;
  void push(const link2::host::Inbound& in) {
    std::lock_guard lk(mu);
    if (inbox && in.payload) (void)inbox->try_send(StreamBytes(in.payload->begin(), in.payload->end()));
  }
  void close() {
    std::optional<StreamInbox> gone;
    std::lock_guard lk(mu);
    gone.swap(inbox);
  }
};

class Sender final : public StreamSender {
 public:
  explicit Sender(std::shared_ptr<IStream> stream) : stream_(std::move(stream)) {}
  bool send(StreamBytes message) override {
    if (stream_->current_status() != link2::host::StreamStatus::Open) return false;
    auto handle = stream_->send(std::move(message));
    return handle && handle->poll() != link2::host::SendStatus::Failed;
  }

 private:
  std::shared_ptr<IStream> stream_;
};

}  // namespace

std::unique_ptr<StreamSender> open_stream_candidate(IStreamCandidate& candidate, StreamInbox inbox) {
  auto slot = std::make_shared<InboxSlot>();
  slot->inbox.emplace(std::move(inbox));
  auto stream = candidate.open(link2::host::ReceiveCallback([slot](link2::host::Inbound in) { slot->push(in); },
                                                            [slot] { slot->close(); }),
                               std::nullopt);
  if (!stream) {
    slot->close();
    return nullptr;
  }
  stream->add_on_close(link2::host::CloseCallback([slot](link2::host::StreamStatus) { slot->close(); }));
  // A stream that closed before the callback was added may not call it.
  if (stream->current_status() != link2::host::StreamStatus::Open) slot->close();
  return std::make_unique<Sender>(std::move(stream));
}

namespace {

class Candidate final : public StreamCandidate {
 public:
  explicit Candidate(std::shared_ptr<IStreamCandidate> inner) : inner_(std::move(inner)), peer_(inner_->peer_pubkey()) {}
  const base::PeerPubkey& remote_peer() const override { return peer_; }
  std::unique_ptr<StreamSender> open(StreamInbox inbox) override { return open_stream_candidate(*inner_, std::move(inbox)); }

 private:
  std::shared_ptr<IStreamCandidate> inner_;
  base::PeerPubkey peer_;
};

class Binding final : public TopicBinding {
 public:
  explicit Binding(std::shared_ptr<link2::host::IAcceptor> acceptor) : acceptor_(std::move(acceptor)) {}

 private:
  std::shared_ptr<link2::host::IAcceptor> acceptor_;
};

}  // namespace

std::expected<std::unique_ptr<TopicBinding>, DatastreamError> BusDatastreams::bind_exact(std::string_view topic,
                                                                                         StreamAcceptor acceptor) {
  auto shared = std::make_shared<StreamAcceptor>(std::move(acceptor));
  auto bound = endpoint_->bind_topic(topic, link2::host::Reliability::Reliable,
                                     link2::host::CandidateCallback([shared](std::shared_ptr<IStreamCandidate> c) {
                                       if (c) (*shared)(std::make_unique<Candidate>(std::move(c)));
                                     }));
  if (!bound) return std::unexpected(DatastreamError{std::string(link2::host::variant_name(bound.error()))});
  return std::make_unique<Binding>(std::move(*bound));
}

runtime::Task<std::expected<std::unique_ptr<StreamSender>, DatastreamError>> BusDatastreams::connect(
    base::PeerPubkey peer, std::string topic, StreamInbox inbox) {
  using Result = link2::host::ConnectionResult;
  auto channel = runtime::oneshot::channel<Result>();
  auto rx = std::move(channel.second);
  (void)endpoint_->connect(peer, topic, link2::host::Reliability::Reliable, false, open_timeout_ms_,
                           link2::host::reply_to(std::move(channel.first)), std::nullopt);
  auto result = co_await rx.recv();
  if (!result) co_return std::unexpected(DatastreamError{"the connect was dropped unanswered"});
  if (!*result) co_return std::unexpected(DatastreamError{std::string(link2::host::message(result->error()))});
  if (!**result) co_return std::unexpected(DatastreamError{"the connect gave no stream"});
  auto sender = open_stream_candidate(***result, std::move(inbox));
  if (!sender) co_return std::unexpected(DatastreamError{"the stream was opened before"});
  co_return sender;
}

}  // namespace zelto::peer::network::service
