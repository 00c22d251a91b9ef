#pragma once
// The data streams of one authenticated link: open reliable streams (one QUIC bidirectional
// stream each), open unreliable streams (QUIC datagrams, opened and closed over the control
// stream), the opens still in their handshake with the topic locks that serialise them, and the
// datagrams that arrived before their stream was open. Everything runs on the connection's task;
// time comes in as arguments, so the owner decides what clock drives it.
//
// A failure of one stream ends that stream only; only an unwritable control stream or an
// unreadable datagram id ends the link (reported as a `Failure` for the owner to act on).
#include <cstdint>
#include <deque>
#include <functional>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/peer_pubkey.h"
#include "link2/connection/command.h"
#include "link2/frame/codecs.h"
#include "link2/frame/defrag_read.h"
#include "link2/streams/seams.h"
#include "link2/streams/topic_lock.h"

namespace zelto::link2::streams {

// Where a stream's counters are published besides the stream itself (the link metrics).
class StreamCounterSink {
 public:
  virtual ~StreamCounterSink() = default;
  virtual void sent(std::uint64_t messages, std::uint64_t bytes, std::uint64_t raw_bytes) = 0;
  virtual void received(std::uint64_t messages, std::uint64_t bytes, std::uint64_t raw_bytes) = 0;
};

// The six counters of one stream. Bytes count payloads before compression; raw bytes what went
// to or came from QUIC, frame headers and compression included.
struct StreamMetrics {
  std::uint64_t messages_sent = 0, messages_received = 0, bytes_sent = 0, bytes_received = 0, raw_bytes_sent = 0,
                raw_bytes_received = 0;
  std::shared_ptr<StreamCounterSink> sink;

  void add_sent(std::uint64_t messages, std::uint64_t bytes, std::uint64_t raw) {
    messages_sent += messages;
    bytes_sent += bytes;
    raw_bytes_sent += raw;
    if (sink) sink->sent(messages, bytes, raw);
  }
  void add_received(std::uint64_t messages, std::uint64_t bytes, std::uint64_t raw) {
    messages_received += messages;
    bytes_received += bytes;
    raw_bytes_received += raw;
    if (sink) sink->received(messages, bytes, raw);
  }
};

// Link-wide counters the owner publishes.
struct LinkCounters {
  std::uint64_t implicit_refused = 0;
  std::uint64_t datagram_dropped_no_stream = 0;
};

// Frames waiting for QUIC to take them, each with the send handle it settles.
class OutQueue {
 public:
  enum class Result { Written, Queued, Closed, Stopped };
  // One encoded frame; `scratch` is left for reuse unless it was queued.
  Result write(StreamConnection& c, quic::StreamId id, Bytes& scratch, std::weak_ptr<host::ConcreteSendHandle> handle,
               StreamHost& host, std::size_t* written = nullptr);
  // Result Written: everything left; Queued: blocked again; Closed/Stopped: the queue is dropped.
  Result flush(StreamConnection& c, quic::StreamId id, StreamHost& host, std::uint64_t* counter = nullptr);
  // Drops what is queued (failing its handles) and refuses further writes.
  void close(StreamHost& host);
  bool closed() const { return closed_; }
  std::size_t queued() const { return entries_.size(); }

 private:
  struct Entry {
    Bytes bytes;
    std::size_t offset = 0;
    std::weak_ptr<host::ConcreteSendHandle> handle;
  };
  std::deque<Entry> entries_;
  bool closed_ = false;
};

// The pair every stream keeps: its QUIC stream id, received chunks and unsent frames.
struct StreamMachine {
  quic::StreamId id;
  frame::DefragRead read_buf;
  OutQueue write_buf;
};

class StreamSet {
 public:
  enum class Failure { ControlStreamUnwriteable, InvalidDatagram, ControlDecode };
  // Success: whether the owner should transmit and poll again at once.
  using Result = std::expected<bool, Failure>;

  struct Options {
    base::PeerPubkey peer;
    quic::StreamId control_stream{0};
    CompressorFactory compressors;
    // The schemes the peer always accepts (its metadata), for optimistic opens.
    std::vector<connection::RequestedScheme> remote_always_accepted;
    // Bounds of the datagrams held for streams not yet open.
    std::size_t max_pending_datagrams = 1024;
    std::size_t max_pending_datagram_bytes = 4u << 20;
    // Where each new stream's counters are published; none: kept on the stream only.
    std::function<std::shared_ptr<StreamCounterSink>(const Topic& topic)> stream_counters;
  };

  StreamSet(Options options, StreamConnection& connection, StreamHost& host, Instant now);
  // Whatever is still open ends as closed by the remote.
  ~StreamSet();
  StreamSet(const StreamSet&) = delete;
  StreamSet& operator=(const StreamSet&) = delete;

  // Commands.
  Result connect(connection::ConnectionCommand::Connect cmd, Instant now);
  Result open(connection::ConnectionCommand::Open cmd, Instant now);
  void close(std::uint64_t id, bool reliable);
  void cancel(std::uint64_t id, bool reliable);
  void send(connection::ConnectionCommand::Send cmd);

  // QUIC events.
  Result on_stream_opened(Instant now);
  Result on_readable(quic::StreamId id, Instant now);
  Result on_writable(quic::StreamId id);
  void on_finished(quic::StreamId id, Instant now);
  void on_stopped(quic::StreamId id, Instant now);
  bool on_streams_available(Instant now);
  Result on_datagrams(Instant now);

  // The expiry pass. `end_link`: the link was idle for a whole pass.
  struct Pass {
    bool repoll = false;
    bool end_link = false;
  };
  Pass on_timer(Instant now);
  Instant next_timer() const { return timer_; }
  quic::StreamId options_control() const { return control_.id; }

  void close_all(StreamStatus reason);

  std::size_t reliable_count() const { return reliable_.size(); }
  std::size_t unreliable_count() const { return unreliable_.size(); }
  std::size_t pending_count() const { return pending_.size(); }
  std::size_t pending_datagram_count() const { return datagrams_.size(); }
  std::optional<Instant> inactive_since() const { return inactive_since_; }
  const LinkCounters& counters() const { return counters_; }
  const TopicPool& topics() const { return topics_; }
  std::optional<StreamMetrics> metrics(std::uint64_t id, bool reliable) const;

 private:
  struct ReliableStream {
    TopicLock topic;
    StreamMachine machine;
    std::unique_ptr<Compressor> compressor;
    std::optional<ReceiveHandler> on_datagram;
    std::shared_ptr<host::ConcreteStream> stream;
    StreamMetrics metrics;
  };
  struct UnreliableStream {
    std::uint64_t id;
    TopicLock topic;
    std::optional<ReceiveHandler> on_datagram;
    std::shared_ptr<host::ConcreteStream> stream;
    StreamMetrics metrics;
  };
  // The host's stream, opened before the peer answered an optimistic reliable connect.
  struct EarlyOpen {
    std::optional<ReceiveHandler> on_datagram;
    std::shared_ptr<host::ConcreteStream> stream;
  };
  struct AwaitingTopic {
    std::vector<connection::RequestedScheme> requested;
  };
  struct AwaitingResponse {
    std::optional<Continuation> then;  // present until handed on
    TopicLock topic;
    std::optional<connection::RequestedScheme> compression;
    bool got_arguments = false;
    bool optimistic = false;
    std::unique_ptr<Compressor> own_compressor;  // optimistic: chosen before the answer
    std::optional<EarlyOpen> early;
  };
  struct ReadyToOpen {
    TopicLock topic;
    bool acceptor = false;
    std::unique_ptr<Compressor> compressor;            // acceptor: chosen; opener optimistic: own
    std::optional<connection::RequestedScheme> scheme;  // opener: named by the answer
  };
  struct ReliablePending {
    StreamMachine machine;
    std::variant<AwaitingTopic, AwaitingResponse, ReadyToOpen> stage;
    std::optional<Bytes> arguments;
    Instant expiry;
  };
  struct UnreliablePending {
    TopicLock topic;
    std::uint64_t id;
    bool opener = false;  // the continuation slot exists (a connect of this side)
    Continuation then;    // empty once used
    Instant expiry;
  };
  struct BlockedReliable {
    TopicLock topic;
    Instant expiry;
    bool optimistic;
    std::vector<connection::RequestedScheme> requested;
    Continuation then;
    std::shared_ptr<host::CancelableConnectionHandle> cancelling_handle;
    std::optional<Bytes> arguments;
  };
  struct OptimisticMarker {
    std::uint64_t id;
    Instant expiry;
  };
  using Pending = std::variant<ReliablePending, UnreliablePending, BlockedReliable, OptimisticMarker>;
  struct PendingDatagram {
    std::uint64_t stream_id;
    Bytes payload;
    Instant expiry;
  };

  static Instant expiry_of(const Pending& p);
  // Warns when the peer holds many more streams open than this set knows of.
  void check_for_leaked_streams() const;
  void add_pending(Pending p);
  std::optional<Pending> take_pending(std::size_t index);
  template <class Pred>
  std::optional<std::size_t> find_pending(Pred pred) const;

  // Reliable streams.
  bool connect_reliable(TopicLock lock, bool optimistic, Instant expiry, std::vector<connection::RequestedScheme> requested,
                        Continuation then, std::shared_ptr<host::CancelableConnectionHandle> handle,
                        std::optional<Bytes> arguments, Instant now);
  bool open_reliable(connection::ConnectionCommand::Open cmd, Instant now);
  bool drive_reliable(quic::StreamId id, Instant now);
  bool drive_pending_reliable(quic::StreamId id, Instant now);
  bool drive_awaiting_topic(ReliablePending p, Instant now);
  bool drive_awaiting_response(ReliablePending p, Instant now);
  void close_reliable(std::uint64_t id, StreamStatus status);
  void terminate(ReliableStream s, bool with_connection, StreamStatus status);
  void end_quic_stream(StreamMachine& m);
  void insert_reliable(TopicLock lock, StreamMachine machine, std::unique_ptr<Compressor> compressor,
                       std::optional<ReceiveHandler> handler, std::shared_ptr<host::ConcreteStream> stream);
  // Appends what QUIC has for the stream; the byte count.
  std::uint64_t read_into(StreamMachine& m, bool& ended);
  StreamMetrics new_metrics(const Topic& topic) const;

  // Unreliable streams and the control stream.
  std::expected<void, Failure> connect_unreliable(TopicLock lock, bool optimistic, Instant expiry, Continuation then,
                                                  std::shared_ptr<host::CancelableConnectionHandle> handle,
                                                  std::optional<Bytes> arguments);
  Result open_unreliable(connection::ConnectionCommand::Open cmd, Instant now);
  Result drive_control(Instant now);
  void close_unreliable(std::uint64_t id, StreamStatus status);
  bool write_control(Bytes& frame);
  void send_unreliable(UnreliableStream& s, Bytes payload, const std::weak_ptr<host::ConcreteSendHandle>& handle);
  void deliver_held(std::uint64_t id, ReceiveHandler& handler);
  void hold_datagram(std::uint64_t id, Bytes payload, Instant now);
  void run_continuation(std::string prefix, std::shared_ptr<host::ConcreteStreamCandidate> candidate, Continuation then);

  Options options_;
  StreamConnection& c_;
  StreamHost& host_;
  std::unordered_map<std::uint64_t, ReliableStream> reliable_;
  std::unordered_map<std::uint64_t, UnreliableStream> unreliable_;
  std::vector<Pending> pending_;
  TopicPool topics_;
  std::optional<Instant> inactive_since_;
  std::deque<PendingDatagram> datagrams_;
  std::size_t datagram_bytes_ = 0;
  StreamMachine control_;
  frame::ControlStreamCodec control_decoder_;
  std::uint64_t next_unreliable_id_;
  Instant timer_;
  LinkCounters counters_;
  Bytes scratch_;
};

}  // namespace zelto::link2::streams
