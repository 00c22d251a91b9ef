/*
 * Bytes written on one FakeEnd are recorded in its `out` and handed straight to the peer's `in`,
 * where `read` takes them chunk by chunk; datagrams go the same way into the peer's queue.
 * FakeLink owns both ends and wires their raw `peer` and `link` pointers, so the link has to
 * outlive any use of an end. FakeHost stores what it is told for a test to inspect, and the work
 * queued on it runs only when `run_tasks` is called. Calls take effect at once in the calling
 * thread, with no locking.
 */
#pragma once
// Fakes for the stream tests: two ends of an in-memory link (streams cut into chunks of a chosen
// size, datagrams with a chosen maximum), a host that records what the link tells it, and an
// LZ4 frame compressor.
#include <lz4frame.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "link2/streams/seams.h"
#include "link2/streams/stream_set.h"

namespace zelto::link2::host {
// The host objects are opaque to the stream code; the fakes stand behind these pointers.
class ConcreteStream;
class ConcreteSendHandle;
class CancelableConnectionHandle;
class ConcreteStreamCandidate;
}  // namespace zelto::link2::host

namespace zelto::link2::streams::testing {

// The aliasing constructor shares ownership with `f` while showing the pointer under the opaque
// type, so a handle keeps its fake alive. `real` has to name the same Fake to get back a usable
// pointer.
template <class Opaque, class Fake>
std::shared_ptr<Opaque> opaque(const std::shared_ptr<Fake>& f) {
  return std::shared_ptr<Opaque>(f, reinterpret_cast<Opaque*>(f.get()));
}
// The result is borrowed: it is valid only while some shared_ptr still owns the fake. A null
// handle gives a null pointer.
template <class Fake, class Opaque>
Fake* real(const std::shared_ptr<Opaque>& o) {
  return reinterpret_cast<Fake*>(o.get());
}

struct FakeEnd;

// Both directions of one link.
struct FakeLink {
  // Largest piece `deliver` cuts a write into. It must stay above zero because the cutting loop
  // advances by it. With 4, a 10-byte write arrives as chunks of 4, 4 and 2.
  std::size_t chunk_size = 1 << 20;
  std::shared_ptr<FakeEnd> a, b;  // a: QUIC client, b: server
  FakeLink();
  // The ends point back at their link: a link is never copied or moved, only made afresh.
  FakeLink(const FakeLink&) = delete;
  FakeLink& operator=(const FakeLink&) = delete;
  // Fresh ends; whoever still holds the old ones must be gone first (they point at each other).
  void reset() {
    chunk_size = std::size_t{1} << 20;
    a = std::make_shared<FakeEnd>();
    b = std::make_shared<FakeEnd>();
    join();
  }

 private:
  void join();
};

struct FakeEnd final : StreamConnection {
  // Receive side of one stream. `fin` means the peer has finished, `fin_read` that the reader was
  // told so; the end is reported once, and later reads give ClosedStream.
  struct In {
    std::deque<Bytes> chunks;
    bool fin = false;
    bool fin_read = false;
  };
  quic::Side side_ = quic::Side::Client;
  FakeEnd* peer = nullptr;
  FakeLink* link = nullptr;
  std::uint64_t next_bidi = 0;
  // Compared with `opened`, which only grows: finishing a stream frees no slot, so only a higher
  // limit lets `open_bidi` succeed again.
  std::uint64_t stream_limit = 100;
  std::uint64_t opened = 0;
  std::deque<quic::StreamId> incoming;
  std::map<std::uint64_t, In> in;
  std::map<std::uint64_t, Bytes> out;  // everything written, per stream
  // Both `finish` and `reset` add to `finished`, which makes later writes fail with ClosedStream.
  // Ids put in `refused_writes` fail with Stopped instead, and that check comes first.
  std::set<std::uint64_t> finished, stopped_by_us, refused_writes;
  // Ids that received data or a fin. Reading a stream dry does not remove its id.
  std::set<std::uint64_t> readable;
  std::optional<std::size_t> write_budget;  // bytes QUIC takes before it blocks
  std::deque<Bytes> datagrams_in;
  std::vector<Bytes> datagrams_out;
  std::optional<std::size_t> max_datagram = 1200;
  bool datagram_drop = false;  // sent datagrams never arrive

  quic::Side side() const override { return side_; }
  std::optional<quic::StreamId> open_bidi() override {
    if (opened >= stream_limit) return std::nullopt;
    ++opened;
    quic::StreamId id{next_bidi};
    // QUIC keeps the initiator and direction in the low two bits of an id, so ids of one kind are
    // 4 apart: the client end hands out 0, 4, 8 and the server end 1, 5, 9.
    next_bidi += 4;
    return id;
  }
  std::optional<quic::StreamId> accept_bidi() override {
    if (incoming.empty()) return std::nullopt;
    auto id = incoming.front();
    incoming.pop_front();
    return id;
  }
  std::expected<std::size_t, quic::WriteError> write(quic::StreamId id, std::span<const std::uint8_t> data) override {
    if (refused_writes.contains(id.value)) return std::unexpected(quic::WriteError::Stopped);
    if (finished.contains(id.value)) return std::unexpected(quic::WriteError::ClosedStream);
    std::size_t n = data.size();
    // One budget covers all streams of this end and shrinks with each write. With 5 left, an
    // 8-byte write returns 5 and the next one is Blocked until the budget is raised; an unset
    // budget means no limit.
    if (write_budget) {
      if (*write_budget == 0) return std::unexpected(quic::WriteError::Blocked);
      n = std::min(n, *write_budget);
      *write_budget -= n;
    }
    auto& o = out[id.value];
    o.insert(o.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    // Only the accepted prefix travels; the caller has to write the remainder again.
    peer->deliver(id, data.subspan(0, n));
    return n;
  }
  std::expected<void, quic::WriteError> finish(quic::StreamId id) override {
    // The insert tells whether this is the first finish, so the peer gets a single fin. Finishing
    // again, or after `reset`, succeeds without effect.
    if (finished.insert(id.value).second) peer->deliver_fin(id);
    return {};
  }
  std::expected<void, quic::WriteError> reset(quic::StreamId id, std::uint64_t) override {
    finished.insert(id.value);
    return {};
  }
  // Hands out at most one chunk per call and never joins two, so the reader sees the cuts made by
  // `chunk_size`. A stream that is unknown, or drained with no fin yet, gives Blocked.
  std::expected<quic::Chunk, quic::ReadError> read(quic::StreamId id, std::size_t max_length) override {
    auto it = in.find(id.value);
    if (it == in.end()) return std::unexpected(quic::ReadError::Blocked);
    In& s = it->second;
    if (s.chunks.empty()) {
      // The fin may arrive after the last bytes were read; it is then reported by an empty chunk
      // with the flag set.
      if (s.fin && !s.fin_read) {
        s.fin_read = true;
        return quic::Chunk{{}, true};
      }
      return std::unexpected(s.fin ? quic::ReadError::ClosedStream : quic::ReadError::Blocked);
    }
    Bytes c = std::move(s.chunks.front());
    s.chunks.pop_front();
    // The excess goes back to the front, which keeps the byte order: a 10-byte chunk read with a
    // maximum of 4 gives 4 bytes and leaves 6.
    if (c.size() > max_length) {
      s.chunks.push_front(Bytes(c.begin() + static_cast<std::ptrdiff_t>(max_length), c.end()));
      c.resize(max_length);
    }
    // Decided after the excess was put back, so a partial read is not marked as the end of the
    // stream.
    const bool fin = s.chunks.empty() && s.fin;
    if (fin) s.fin_read = true;
    return quic::Chunk{std::move(c), fin};
  }
  std::expected<void, quic::ReadError> stop(quic::StreamId id, std::uint64_t) override {
    stopped_by_us.insert(id.value);
    return {};
  }
  std::expected<void, quic::DatagramError> send_datagram(Bytes data) override {
    // An unset or zero maximum stands for a peer without datagram support. The size limit itself
    // is inclusive: with 1200, a datagram of 1200 bytes passes and one of 1201 is TooLarge.
    if (!max_datagram || *max_datagram == 0) return std::unexpected(quic::DatagramError::UnsupportedByPeer);
    if (data.size() > *max_datagram) return std::unexpected(quic::DatagramError::TooLarge);
    // Recorded before the drop check, so `datagrams_out` also holds the datagrams that never
    // arrive.
    datagrams_out.push_back(data);
    if (!datagram_drop) peer->datagrams_in.push_back(std::move(data));
    return {};
  }
  std::optional<Bytes> recv_datagram() override {
    if (datagrams_in.empty()) return std::nullopt;
    Bytes d = std::move(datagrams_in.front());
    datagrams_in.pop_front();
    return d;
  }
  std::optional<std::size_t> max_datagram_size() const override { return max_datagram; }
  std::size_t open_peer_bidi_streams() const override { return peer_bidi_open; }
  std::size_t peer_bidi_open = 0;  // what the test says QUIC counts

  void deliver(quic::StreamId id, std::span<const std::uint8_t> data) {
    // The first delivery on an id opened by the other end queues it for `accept_bidi`. This has to
    // come before `in[id.value]`, which creates the entry and would make the stream look already
    // known. An empty write announces the stream too, but adds no chunk.
    if (!in.contains(id.value) && id.is_client_initiated() != (side_ == quic::Side::Client)) incoming.push_back(id);
    auto& s = in[id.value];
    for (std::size_t off = 0; off < data.size(); off += link->chunk_size) {
      auto n = std::min(link->chunk_size, data.size() - off);
      s.chunks.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(off),
                            data.begin() + static_cast<std::ptrdiff_t>(off + n));
    }
    readable.insert(id.value);
  }
  void deliver_fin(quic::StreamId id) {
    in[id.value].fin = true;
    readable.insert(id.value);
  }
  // Bytes a test injects as if the peer had written them.
  void inject(quic::StreamId id, const Bytes& data) { deliver(id, data); }
};

inline FakeLink::FakeLink() : a(std::make_shared<FakeEnd>()), b(std::make_shared<FakeEnd>()) { join(); }

// Runs for new ends and again after `reset`. The ends refer to each other by raw pointer, since
// shared ones would keep both alive in a cycle.
inline void FakeLink::join() {
  a->side_ = quic::Side::Client;
  b->side_ = quic::Side::Server;
  a->next_bidi = 0;
  b->next_bidi = 1;
  a->peer = b.get();
  b->peer = a.get();
  a->link = this;
  b->link = this;
}

// Closes are kept as a list, so closing a stream twice shows as two entries.
struct FakeStream {
  std::uint64_t id;
  std::vector<StreamStatus> closes;
};
// Stands behind both handle types: `set_send_status` appends to `statuses`, while
// `start_cancelling` reads `cancelled` and fills `started`.
struct FakeHandle {
  std::vector<SendStatus> statuses;
  bool cancelled = false;
  std::optional<std::pair<std::uint64_t, bool>> started;
};
struct FakeCandidate {
  CandidateSpec spec;
};

struct FakeHost final : StreamHost {
  std::vector<std::shared_ptr<FakeCandidate>> candidates;  // every candidate made, in order
  std::vector<std::shared_ptr<FakeCandidate>> offered;     // handed to an acceptor
  std::vector<std::pair<std::string, std::move_only_function<void()>>> blocking;
  std::vector<std::string> task_names;
  std::map<std::string, AcceptorInfo> acceptors;
  std::vector<std::size_t> mtu_updates;

  std::shared_ptr<host::ConcreteStreamCandidate> make_candidate(CandidateSpec spec) override {
    auto c = std::make_shared<FakeCandidate>(FakeCandidate{std::move(spec)});
    candidates.push_back(c);
    return opaque<host::ConcreteStreamCandidate>(c);
  }
  std::string candidate_debug(const std::shared_ptr<host::ConcreteStreamCandidate>& c) override {
    auto* f = real<FakeCandidate>(c);
    return "candidate(" + f->spec.topic.str() + ", " + std::to_string(f->spec.id) + ")";
  }
  std::uint64_t stream_id(const std::shared_ptr<host::ConcreteStream>& s) override { return real<FakeStream>(s)->id; }
  void close_stream(const std::shared_ptr<host::ConcreteStream>& s, StreamStatus status) override {
    if (s) real<FakeStream>(s)->closes.push_back(status);
  }
  void set_send_status(const std::weak_ptr<host::ConcreteSendHandle>& h, SendStatus status) override {
    // The handle is held weakly, so a status for one that is already gone is dropped.
    if (auto l = h.lock()) real<FakeHandle>(l)->statuses.push_back(status);
  }
  bool start_cancelling(const std::shared_ptr<host::CancelableConnectionHandle>& h, std::uint64_t id,
                        bool reliable) override {
    auto* f = real<FakeHandle>(h);
    // Returning false reports that the cancel came first; `started` is then left as it was.
    if (f->cancelled) return false;
    f->started = {id, reliable};
    return true;
  }
  std::optional<AcceptorInfo> acceptor(const Topic& topic) override {
    auto it = acceptors.find(topic.str());
    if (it == acceptors.end()) return std::nullopt;
    AcceptorInfo a = it->second;
    // The callback is made afresh on each lookup and captures this host, so it must not be called
    // after the host is gone.
    a.offer = [this](std::shared_ptr<host::ConcreteStreamCandidate> c) {
      // The new pointer shares ownership with the opaque handle, so this is the same object that
      // `candidates` holds, not a copy.
      offered.push_back(std::shared_ptr<FakeCandidate>(c, real<FakeCandidate>(c)));
    };
    return a;
  }
  void run_blocking(std::string name, std::move_only_function<void()> work) override {
    // The name is copied here first because the next line moves it away.
    task_names.push_back(name);
    blocking.emplace_back(std::move(name), std::move(work));
  }
  void set_max_datagram_size(std::size_t size) override { mtu_updates.push_back(size); }

  void bind(std::string topic, Reliability r, std::vector<Bytes> schemes = {Bytes{}}) {
    // Binding a topic again replaces its entry. The offer stays empty here because `acceptor` sets
    // it on the copy it returns.
    acceptors[topic] = AcceptorInfo{r, std::move(schemes), "acceptor(" + topic + ")", {}};
  }
  std::size_t run_tasks() {
    std::size_t n = 0;
    // A task may queue more work while it runs. Each round moves the queue out before looping, so
    // such a push cannot invalidate the iteration, and the follow-up work runs in the next round
    // and is counted too. A task that always queues another would keep this from returning.
    while (!blocking.empty()) {
      auto tasks = std::move(blocking);
      blocking.clear();
      for (auto& [name, fn] : tasks) {
        fn();
        ++n;
      }
    }
    return n;
  }
};

// LZ4 frames, one per direction, flushed after every message.
class Lz4Compressor final : public Compressor {
 public:
  Lz4Compressor() {
    LZ4F_createCompressionContext(&cctx_, LZ4F_VERSION);
    LZ4F_createDecompressionContext(&dctx_, LZ4F_VERSION);
    // Linked blocks may refer to data from earlier blocks, so the receiver has to feed every
    // payload of one direction, in order, to the same decompressor.
    prefs_.frameInfo.blockMode = LZ4F_blockLinked;
    prefs_.frameInfo.blockSizeID = LZ4F_max64KB;
  }
  ~Lz4Compressor() override {
    LZ4F_freeCompressionContext(cctx_);
    LZ4F_freeDecompressionContext(dctx_);
  }
  connection::RequestedScheme scheme() const override { return {}; }
  // Integer arithmetic that rounds down: 1000 bytes give 1139, and 5 bytes give 5 + 39 = 44.
  std::size_t max_compressed_len(std::size_t n) const override { return 110 * n / 100 + 39; }
  void write_and_flush(std::span<const std::uint8_t> data, Bytes& out) override {
    const std::size_t start = out.size();
    // Appends after what `out` already holds: it grows to the worst case first, and the final
    // resize cuts it back to the bytes used.
    out.resize(start + LZ4F_HEADER_SIZE_MAX + LZ4F_compressBound(data.size(), &prefs_) + 16);
    std::size_t used = 0;
    // The frame header goes out once, before the first message. The frame is never ended, so later
    // messages are further blocks of it.
    if (!begun_) {
      used += LZ4F_compressBegin(cctx_, out.data() + start, out.size() - start, &prefs_);
      begun_ = true;
    }
    used += LZ4F_compressUpdate(cctx_, out.data() + start + used, out.size() - start - used, data.data(), data.size(),
                                nullptr);
    // Without the flush the encoder could keep part of this message buffered until a later one.
    used += LZ4F_flush(cctx_, out.data() + start + used, out.size() - start - used, nullptr);
    out.resize(start + used);
  }
  std::expected<void, std::string> read(std::span<const std::uint8_t> payload, Bytes& out) override {
    std::size_t pos = 0;
    std::uint8_t buf[65536];
    while (pos < payload.size()) {
      // Both sizes are in-out: they go in as bytes offered and room available, and come back as
      // bytes consumed and produced.
      std::size_t src = payload.size() - pos, dst = sizeof buf;
      auto r = LZ4F_decompress(dctx_, buf, &dst, payload.data() + pos, &src, nullptr);
      if (LZ4F_isError(r)) return std::unexpected(std::string(LZ4F_getErrorName(r)));
      out.insert(out.end(), buf, buf + dst);
      pos += src;
      // With nothing consumed and nothing produced, the loop would spin forever.
      if (src == 0 && dst == 0) return std::unexpected(std::string("no progress"));
    }
    // Drain what the decoder still holds for this payload.
    for (;;) {
      std::size_t src = 0, dst = sizeof buf;
      auto r = LZ4F_decompress(dctx_, buf, &dst, nullptr, &src, nullptr);
      if (LZ4F_isError(r)) return std::unexpected(std::string(LZ4F_getErrorName(r)));
      if (dst == 0) break;
      out.insert(out.end(), buf, buf + dst);
    }
    return {};
  }

 private:
  LZ4F_cctx* cctx_ = nullptr;
  LZ4F_dctx* dctx_ = nullptr;
  LZ4F_preferences_t prefs_{};
  bool begun_ = false;
};

// Each call builds a new compressor, because the contexts carry the state of one frame per
// direction and cannot be shared between streams.
inline CompressorFactory lz4_factory() {
  return [](const connection::RequestedScheme& s) -> std::expected<std::unique_ptr<Compressor>, std::string> {
    if (!s.scheme_id.empty()) return std::unexpected(std::string("Unsupported compression scheme"));
    if (!s.arguments.empty()) return std::unexpected(std::string("LZ4 framed compression scheme does not accept arguments"));
    return std::make_unique<Lz4Compressor>();
  };
}

}  // namespace zelto::link2::streams::testing
