#pragma once
// What the stream code needs of its surroundings, kept small so that it runs the same over the
// real QUIC connection and over the fakes of its tests: the few per-stream and datagram calls of
// the connection, the host's stream objects, the topic acceptors, the blocking pool and the
// compressors.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "link2/connection/command.h"
#include "link2/quic/quic.h"
#include "link2/streams/datastream.h"

namespace zelto::link2::streams {

using Instant = quic::Instant;
using namespace std::chrono_literals;

// Pending opens and datagrams of streams not yet open wait this long.
inline constexpr std::chrono::seconds kPendingLimit{10};
// The expiry pass runs at least this often; a link idle for a whole pass ends.
inline constexpr std::chrono::seconds kIdlePass{30};

class StreamConnection {
 public:
  virtual ~StreamConnection() = default;
  virtual quic::Side side() const = 0;
  virtual std::optional<quic::StreamId> open_bidi() = 0;
  virtual std::optional<quic::StreamId> accept_bidi() = 0;
  virtual std::expected<std::size_t, quic::WriteError> write(quic::StreamId id, std::span<const std::uint8_t> data) = 0;
  virtual std::expected<void, quic::WriteError> finish(quic::StreamId id) = 0;
  virtual std::expected<void, quic::WriteError> reset(quic::StreamId id, std::uint64_t code) = 0;
  virtual std::expected<quic::Chunk, quic::ReadError> read(quic::StreamId id, std::size_t max_length) = 0;
  virtual std::expected<void, quic::ReadError> stop(quic::StreamId id, std::uint64_t code) = 0;
  virtual std::expected<void, quic::DatagramError> send_datagram(Bytes data) = 0;
  virtual std::optional<Bytes> recv_datagram() = 0;
  virtual std::optional<std::size_t> max_datagram_size() const = 0;
  // The bidirectional streams the peer opened that QUIC still counts as open.
  virtual std::size_t open_peer_bidi_streams() const = 0;
};

// The seam over a real connection.
class QuicStreamConnection final : public StreamConnection {
 public:
  explicit QuicStreamConnection(quic::Connection& c) : c_(c) {}
  quic::Side side() const override { return c_.side(); }
  std::optional<quic::StreamId> open_bidi() override { return c_.open(quic::Direction::Bidirectional); }
  std::optional<quic::StreamId> accept_bidi() override { return c_.accept(quic::Direction::Bidirectional); }
  std::expected<std::size_t, quic::WriteError> write(quic::StreamId id, std::span<const std::uint8_t> data) override {
    return c_.write(id, data);
  }
  std::expected<void, quic::WriteError> finish(quic::StreamId id) override { return c_.finish(id); }
  std::expected<void, quic::WriteError> reset(quic::StreamId id, std::uint64_t code) override {
    return c_.reset(id, code);
  }
  std::expected<quic::Chunk, quic::ReadError> read(quic::StreamId id, std::size_t max_length) override {
    return c_.read(id, max_length);
  }
  std::expected<void, quic::ReadError> stop(quic::StreamId id, std::uint64_t code) override {
    return c_.stop(id, code);
  }
  std::expected<void, quic::DatagramError> send_datagram(Bytes data) override {
    return c_.send_datagram(std::move(data));
  }
  std::optional<Bytes> recv_datagram() override { return c_.recv_datagram(); }
  std::optional<std::size_t> max_datagram_size() const override { return c_.max_datagram_size(); }
  std::size_t open_peer_bidi_streams() const override { return c_.open_peer_bidi_streams(); }

 private:
  quic::Connection& c_;
};

// One stream's compressor: compresses the messages it sends and decompresses those it receives,
// each direction one continuing compressed frame.
class Compressor {
 public:
  virtual ~Compressor() = default;
  virtual connection::RequestedScheme scheme() const = 0;
  virtual std::size_t max_compressed_len(std::size_t n) const = 0;
  // Appends to `out` all the receiver needs to recover `data`.
  virtual void write_and_flush(std::span<const std::uint8_t> data, Bytes& out) = 0;
  virtual std::expected<void, std::string> read(std::span<const std::uint8_t> payload, Bytes& out) = 0;
};
using CompressorFactory =
    std::function<std::expected<std::unique_ptr<Compressor>, std::string>(const connection::RequestedScheme&)>;

// The acceptor bound on a topic.
struct AcceptorInfo {
  Reliability reliability = Reliability::Reliable;
  std::vector<Bytes> accepted_scheme_ids;
  std::string debug;
  std::function<void(std::shared_ptr<host::ConcreteStreamCandidate>)> offer;
};

// What a candidate handed to the host describes.
struct CandidateSpec {
  Topic topic;
  Reliability reliability;
  std::uint64_t id;
  std::optional<Bytes> arguments;
  connection::OpenStep step;  // the step its open will take
};

class StreamHost {
 public:
  virtual ~StreamHost() = default;
  virtual std::shared_ptr<host::ConcreteStreamCandidate> make_candidate(CandidateSpec spec) = 0;
  virtual std::string candidate_debug(const std::shared_ptr<host::ConcreteStreamCandidate>& candidate) = 0;
  // The id of the host stream being opened (the QUIC stream id of a reliable stream).
  virtual std::uint64_t stream_id(const std::shared_ptr<host::ConcreteStream>& stream) = 0;
  // Runs the close callbacks of a host stream once.
  virtual void close_stream(const std::shared_ptr<host::ConcreteStream>& stream, StreamStatus status) = 0;
  virtual void set_send_status(const std::weak_ptr<host::ConcreteSendHandle>& handle, SendStatus status) = 0;
  // Starts a connect's handle for its pending id; false when the host already cancelled.
  virtual bool start_cancelling(const std::shared_ptr<host::CancelableConnectionHandle>& handle, std::uint64_t id,
                                bool reliable) = 0;
  virtual std::optional<AcceptorInfo> acceptor(const Topic& topic) = 0;
  // Host code never runs on the connection's task: candidates reach it through named blocking tasks.
  virtual void run_blocking(std::string name, std::move_only_function<void()> work) = 0;
  // The shared maximum-send-size cell of the connection's unreliable streams.
  virtual void set_max_datagram_size(std::size_t size) = 0;
};

}  // namespace zelto::link2::streams
