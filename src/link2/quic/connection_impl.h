#pragma once
// The inside of a `Connection`, shared with the endpoint that creates connections.

#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <set>

#include "link2/quic/quic.h"
#include "link2/quic/tls.h"

namespace zelto::link2::quic {

namespace detail {
inline ngtcp2_tstamp ngtcp2_ts(Instant now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<ngtcp2_tstamp>(ns);
}
}  // namespace detail

// A stream's received bytes in the pieces ngtcp2 delivered them: a read hands a whole piece over
// without copying it, and only a read shorter than the front piece cuts it.
class RecvQueue {
 public:
  void push(const std::uint8_t* data, std::size_t length) {
    if (length == 0) return;
    chunks_.emplace_back(data, data + length);
    bytes_ += length;
  }
  bool empty() const { return bytes_ == 0; }
  std::size_t size() const { return bytes_; }
  void clear() {
    chunks_.clear();
    front_offset_ = 0;
    bytes_ = 0;
  }
  // Up to `max_length` bytes from the front (at least one when any is queued and max_length > 0).
  Bytes take(std::size_t max_length) {
    Bytes out;
    if (chunks_.empty() || max_length == 0) return out;
    Bytes& front = chunks_.front();
    const std::size_t left = front.size() - front_offset_;
    if (front_offset_ == 0 && left <= max_length) {
      out = std::move(front);
      chunks_.pop_front();
    } else {
      const std::size_t n = std::min(left, max_length);
      const auto begin = front.begin() + static_cast<std::ptrdiff_t>(front_offset_);
      out.assign(begin, begin + static_cast<std::ptrdiff_t>(n));
      front_offset_ += n;
      if (front_offset_ == front.size()) {
        chunks_.pop_front();
        front_offset_ = 0;
      }
    }
    bytes_ -= out.size();
    return out;
  }

 private:
  std::deque<Bytes> chunks_;
  std::size_t front_offset_ = 0;
  std::size_t bytes_ = 0;
};

struct Connection::Impl {
  enum class State { Open, Closing, Draining, Drained };

  struct Stream {
    // Receive side: bytes ngtcp2 delivered in order and the owner has not read yet.
    RecvQueue recv;
    bool fin_received = false;
    std::optional<std::uint64_t> reset_code;
    bool recv_closed = false;  // stopped by us
    bool recv_done = false;    // the owner saw the end (fin, reset or stop) or there is no receive side
    bool readable_reported = false;
    // Send side: every byte from `chunks_base` on is kept until the peer acknowledges it.
    std::deque<Bytes> chunks;
    std::uint64_t chunks_base = 0;
    // Bytes dropped before ngtcp2 closed the stream (the peer asked us to stop): ngtcp2 may still
    // read them, into a packet under construction or a frame it sends again, so they go with the
    // stream, not when they are dropped.
    std::deque<Bytes> dropped;
    // The first chunk holding bytes not yet handed to ngtcp2, and the stream offset it starts at,
    // so a packet never walks the chunks already in flight.
    std::size_t send_cursor = 0;
    std::uint64_t send_cursor_offset = 0;
    std::uint64_t written = 0;  // accepted from the owner
    std::uint64_t sent = 0;     // handed to ngtcp2
    std::uint64_t acked = 0;    // acknowledged in order
    bool fin_requested = false;
    bool fin_sent = false;
    bool finished_reported = false;
    bool send_closed = false;  // reset by us, or no send side
    bool reset_sent = false;
    bool stopped = false;  // the peer sent STOP_SENDING
    bool quic_closed = false;
    // A peer stream below one the peer opened: QUIC counts it as open, but ngtcp2 creates it only
    // once a frame for it arrives, so what is written to it waits until then.
    bool implicit = false;
    // A reset or stop of an implicit stream, which ngtcp2 cannot take yet: passed on once it knows it.
    std::optional<std::uint64_t> deferred_reset;
    std::optional<std::uint64_t> deferred_stop;
    // Streams of a higher send priority are served first; equal ones take turns.
    std::int32_t priority = 0;
  };

  ~Impl();

  static std::unique_ptr<Impl> create(Side side, const TlsConfig& tls, const TransportConfig& transport, Instant now,
                                      SocketAddress remote, std::optional<boost::asio::ip::address_v6> local_ip,
                                      const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_cid* original_dcid,
                                      std::uint32_t version, std::span<const std::uint8_t> reset_key,
                                      std::string_view server_name);

  void receive(const ConnectionEvent::Datagram& datagram);
  void timeout(Instant now);
  std::optional<Instant> next_timeout() const;
  std::optional<Transmit> transmit(Instant now, std::size_t max_datagrams);
  // Appends the next packet to `out` (whose segments are `segment` bytes, 0 for the first): its
  // size, or 0 when there is nothing to send; a packet that cannot join `out` goes to `carry`.
  std::size_t append_packet(Instant now, Transmit& out, std::size_t segment);
  std::optional<std::size_t> datagram_size() const;

  void lose(std::string reason, std::optional<std::uint64_t> application_code = std::nullopt);
  void enter_closing(Instant now, const ngtcp2_connection_close_error& error);
  void enter_draining(Instant now);
  void enter_drained();
  void fail(Instant now, int liberr);
  std::string describe_peer_close();

  Stream& stream_entry(std::int64_t id);
  void note_stream(std::int64_t id);
  bool stream_existed(std::int64_t id) const;
  void mark_readable(std::int64_t id, Stream& stream);
  void release_send_buffer(Stream& stream, std::uint64_t bytes);
  void drop_send_data(Stream& stream);
  void report_stopped(std::int64_t id, Stream& stream, std::uint64_t error_code);
  void wake_writers();
  void report_available(bool& blocked, Direction direction);
  void check_finished(std::int64_t id, Stream& stream);
  void maybe_forget(std::int64_t id);
  void pop_datagram_out();
  // One packet into `dest` (room for `capacity` bytes): its size, 0 for nothing to send, or an
  // ngtcp2 error.
  ngtcp2_ssize write_packet(Instant now, std::uint8_t* dest, std::size_t capacity, ngtcp2_path_storage& ps,
                            ngtcp2_pkt_info& pi);
  // The packet just written at `ps`/`pi` as a transmit's destination and ECN, counted as sent.
  SocketAddress note_sent(const ngtcp2_path_storage& ps, std::size_t size);

  static void set_address(sockaddr_storage& storage, socklen_t& length, const SocketAddress& address);
  ngtcp2_path path_for(const SocketAddress& remote_address);

  static int on_handshake_completed(ngtcp2_conn*, void*);
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t, std::int64_t, std::uint64_t, const std::uint8_t*,
                                 std::size_t, void*, void*);
  static int on_acked_stream_data_offset(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t, void*, void*);
  static int on_stream_open(ngtcp2_conn*, std::int64_t, void*);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t, std::uint64_t, void*, void*);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t, void*, void*);
  static int on_extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void*);
  static int on_extend_max_local_streams_uni(ngtcp2_conn*, std::uint64_t, void*);
  static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void*);
  static int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid*, std::uint8_t*, std::size_t, void*);
  static int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid*, void*);
  static int on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t*, std::size_t, void*);
  static int on_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void*);

  ngtcp2_conn* conn = nullptr;
  std::optional<detail::TlsSession> tls;
  Side side = Side::Client;
  TransportConfig transport;
  SocketAddress remote;
  std::optional<boost::asio::ip::address_v6> local_ip;
  sockaddr_storage local_storage{};
  socklen_t local_length = 0;
  sockaddr_storage remote_storage{};
  socklen_t remote_length = 0;
  Bytes reset_key;
  std::size_t cid_length = 0;

  State state = State::Open;
  Instant close_deadline{};
  Instant last_now{};
  Bytes close_packet;
  std::optional<Transmit> carry;  // a packet written that did not fit the last batch
  bool close_pending = false;
  bool lost_reported = false;
  bool reset_received = false;

  std::deque<Event> events;
  std::deque<EndpointEvent> endpoint_events;

  std::map<std::int64_t, Stream> streams;
  std::array<std::int64_t, 4> highest_stream{-1, -1, -1, -1};
  std::deque<std::int64_t> incoming_bidi;
  std::deque<std::int64_t> incoming_uni;
  // The lowest peer stream id of each type (id & 3) not yet announced to the owner.
  std::array<std::int64_t, 4> next_remote{0, 1, 2, 3};
  std::set<std::int64_t> send_ready;
  std::set<std::int64_t> write_blocked;
  std::vector<std::int64_t> skipped_scratch;  // streams flow control holds back in one packet
  std::int64_t last_served = -1;
  std::uint64_t buffered_send = 0;  // accepted from the owner and not yet acknowledged, all streams
  bool bidi_blocked = false;
  bool uni_blocked = false;

  std::deque<Bytes> datagrams_in;
  std::size_t datagrams_in_bytes = 0;
  std::deque<Bytes> datagrams_out;
  std::size_t datagrams_out_bytes = 0;
  bool datagrams_blocked = false;
  std::uint64_t next_datagram_id = 0;
  std::size_t front_datagram_misses = 0;

  std::uint64_t sent_packets = 0;
  std::uint64_t sent_bytes = 0;
  std::uint64_t received_packets = 0;
  std::uint64_t received_bytes = 0;
};

}  // namespace zelto::link2::quic
