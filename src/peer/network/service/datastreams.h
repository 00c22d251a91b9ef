// What the network service's routing sessions need of the data-stream endpoint: binding a topic
// to an acceptor, opening a stream to a peer on a topic, and the open stream's sending side. The
// QUIC bus implements it; the registry holds it as `DatastreamsService`, whose shutdown shuts the
// endpoint down.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/peer_pubkey.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "shutdown/residue.h"

namespace zelto::peer::network::service {

using StreamBytes = std::vector<std::uint8_t>;
// Where an open stream delivers its messages, one per received message; the stream drops its
// end when it closes, which ends the reader's queue.
using StreamInbox = runtime::mpsc::Sender<StreamBytes>;

class StreamSender {
 public:
  virtual ~StreamSender() = default;
  // One message; false when the stream can no longer send.
  virtual bool send(StreamBytes message) = 0;
};

class StreamCandidate {
 public:
  virtual ~StreamCandidate() = default;
  virtual const base::PeerPubkey& remote_peer() const = 0;
  // Opens the stream; received messages go to `inbox`.
  virtual std::unique_ptr<StreamSender> open(StreamInbox inbox) = 0;
};

using StreamAcceptor = std::function<void(std::unique_ptr<StreamCandidate>)>;

// Keeps a topic bound; dropping it unbinds the topic.
class TopicBinding {
 public:
  virtual ~TopicBinding() = default;
};

struct DatastreamError {
  std::string message;
};

class DataStreamEndpoint {
 public:
  virtual ~DataStreamEndpoint() = default;
  // Streams of exactly this topic go to `acceptor`; fails when the topic is bound already.
  virtual std::expected<std::unique_ptr<TopicBinding>, DatastreamError> bind_exact(std::string_view topic,
                                                                                   StreamAcceptor acceptor) = 0;
  // A stream to `peer` on `topic`, opened, with its messages going to `inbox`.
  virtual runtime::Task<std::expected<std::unique_ptr<StreamSender>, DatastreamError>> connect(
      base::PeerPubkey peer, std::string topic, StreamInbox inbox) = 0;
};

// The registry's entry for the data-stream endpoint: the endpoint and how to shut it down.
class DatastreamsService {
 public:
  static constexpr std::string_view kServiceName = "zelto_peer::network::bus_service::DatastreamsService";
  using ShutdownFn = std::function<runtime::Task<shutdown::Residue>()>;
  DatastreamsService(std::shared_ptr<DataStreamEndpoint> endpoint, ShutdownFn shutdown)
      : endpoint_(std::move(endpoint)), shutdown_(std::move(shutdown)) {}

  const std::shared_ptr<DataStreamEndpoint>& endpoint() const noexcept { return endpoint_; }
  runtime::Task<shutdown::Residue> shutdown() const {
    if (shutdown_) co_return co_await shutdown_();
    co_return shutdown::Residue();
  }

 private:
  std::shared_ptr<DataStreamEndpoint> endpoint_;
  ShutdownFn shutdown_;
};

}  // namespace zelto::peer::network::service
