// One QUIC connection over an ngtcp2 connection and a GnuTLS session. The application's view
// (stream buffers, events, datagram queues) is kept here; ngtcp2 owns the protocol state and reports
// through its callbacks, from which the events are derived.

#include <gnutls/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "link2/quic/connection_impl.h"

namespace zelto::link2::quic {

using detail::ngtcp2_ts;

namespace {

// The largest value a QUIC variable-length integer can carry, 2^62 - 1, and so the highest limit
// that a transport parameter can announce.
constexpr std::uint64_t kUnlimitedWindow = (std::uint64_t{1} << 62) - 1;
// Space a DATAGRAM frame needs around its payload in a short-header packet: header byte, packet
// number, AEAD tag, frame type and a two-byte length.
constexpr std::size_t kDatagramOverhead = 1 + 4 + 16 + 1 + 2;

// The user_data that create hands to ngtcp2 is the Impl itself. That holds because an Impl lives
// on the heap behind a unique_ptr, so its address survives a move of the Connection that owns it.
Connection::Impl* impl_of(void* user_data) { return static_cast<Connection::Impl*>(user_data); }

void random_bytes(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, size);
}

// ngtcp2's crypto helpers start from the TLS session and reach the connection through this
// function. It reads conn at the time of the call, so the Impl must have its conn before TLS does
// any work.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return impl_of(ref->user_data)->conn; }

// Takes the lowest four bits first and puts each digit in front, so 0x1a yields 'a', then "1a",
// and returns "0x1a". The do-while runs once even for 0, which gives "0x0" and not a bare prefix.
std::string hex_code(std::uint64_t code) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[code & 0xf]);
    code >>= 4;
  } while (code != 0);
  return "0x" + out;
}

}  // namespace

// conn is still null when create gave up before ngtcp2 made it. The body runs before the members
// are destroyed, so ngtcp2 lets go of the connection while the TLS session and the stream chunks
// it refers to still exist.
Connection::Impl::~Impl() {
  if (conn != nullptr) ngtcp2_conn_del(conn);
}

// The whole storage is cleared first, so that bytes beyond a shorter address, such as an IPv4 one,
// hold zeros and not leftovers of the address before it.
void Connection::Impl::set_address(sockaddr_storage& storage, socklen_t& length, const SocketAddress& address) {
  std::memset(&storage, 0, sizeof(storage));
  length = static_cast<socklen_t>(address.size());
  std::memcpy(&storage, address.data(), address.size());
}

// The path returned points into this Impl's own storage. The next call overwrites the remote half,
// so use a path before asking for another. The local half is filled once, by create, and must be
// set before the first call.
ngtcp2_path Connection::Impl::path_for(const SocketAddress& remote_address) {
  set_address(remote_storage, remote_length, remote_address);
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<sockaddr*>(&local_storage);
  path.local.addrlen = local_length;
  path.remote.addr = reinterpret_cast<sockaddr*>(&remote_storage);
  path.remote.addrlen = remote_length;
  return path;
}

// Builds the Impl in a fixed order: addresses, callbacks, settings and parameters, then the ngtcp2
// connection, then the TLS session that refers back to it. A failure at any step returns null, and
// the destructor frees whatever was made by then.
std::unique_ptr<Connection::Impl> Connection::Impl::create(Side side, const TlsConfig& tls,
                                                           const TransportConfig& transport, Instant now,
                                                           SocketAddress remote,
                                                           std::optional<boost::asio::ip::address_v6> local_ip,
                                                           const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                                                           const ngtcp2_cid* original_dcid, std::uint32_t version,
                                                           std::span<const std::uint8_t> reset_key,
                                                           std::string_view server_name) {
  auto impl = std::make_unique<Impl>();
  impl->side = side;
  impl->transport = transport;
  impl->remote = remote;
  impl->local_ip = local_ip;
  impl->reset_key.assign(reset_key.begin(), reset_key.end());
  impl->cid_length = scid.datalen;

  // The owner hands no local port: the path's local half is the local address (when known) with
  // port 0, the same for every packet so that ngtcp2 never sees a migration of its own side.
  SocketAddress local;
  // Without a known local address the wildcard of the remote's family is used, so that both halves
  // of the path have the same family.
  if (local_ip) {
    local = SocketAddress(*local_ip, 0);
  } else if (remote.address().is_v4()) {
    local = SocketAddress(boost::asio::ip::address_v4::any(), 0);
  } else {
    local = SocketAddress(boost::asio::ip::address_v6::any(), 0);
  }
  set_address(impl->local_storage, impl->local_length, local);
  ngtcp2_path path = impl->path_for(remote);

  ngtcp2_callbacks callbacks{};
  // The client starts the handshake and may be answered with a Retry. The server can derive its
  // Initial keys only once the client's first packet has shown the connection ID they depend on.
  if (side == Side::Client) {
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.rand = random_bytes;
  callbacks.handshake_completed = &Impl::on_handshake_completed;
  callbacks.recv_stream_data = &Impl::on_recv_stream_data;
  callbacks.acked_stream_data_offset = &Impl::on_acked_stream_data_offset;
  callbacks.stream_open = &Impl::on_stream_open;
  callbacks.stream_close = &Impl::on_stream_close;
  callbacks.stream_reset = &Impl::on_stream_reset;
  callbacks.extend_max_local_streams_bidi = &Impl::on_extend_max_local_streams_bidi;
  callbacks.extend_max_local_streams_uni = &Impl::on_extend_max_local_streams_uni;
  callbacks.extend_max_stream_data = &Impl::on_extend_max_stream_data;
  callbacks.get_new_connection_id = &Impl::on_get_new_connection_id;
  callbacks.remove_connection_id = &Impl::on_remove_connection_id;
  callbacks.recv_datagram = &Impl::on_recv_datagram;
  callbacks.recv_stateless_reset = &Impl::on_recv_stateless_reset;

  ngtcp2_settings settings;
  // The defaults fill the whole structure and so must come before the fields set below, or they
  // would overwrite them. The same goes for the transport parameters further down.
  ngtcp2_settings_default(&settings);
  settings.initial_ts = ngtcp2_ts(now);
  // ngtcp2 counts durations in nanoseconds while the configuration counts milliseconds: an
  // initial_rtt of 100 becomes 100,000,000.
  settings.initial_rtt = static_cast<ngtcp2_duration>(transport.initial_rtt.count()) * NGTCP2_MILLISECONDS;
  // The upper bound of path MTU discovery; every connection starts at the 1200-byte minimum.
  settings.max_tx_udp_payload_size = transport.max_udp_payload_size;
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.no_pmtud = 0;
  // Idle links live on the keep-alive timer alone; the handshake is bounded by the idle timeout.
  settings.handshake_timeout = static_cast<ngtcp2_duration>(transport.max_idle_timeout.count()) * NGTCP2_MILLISECONDS;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // Each direction has its own parameter: "local" is for bidirectional streams we open, "remote"
  // for those the peer opens. All get the same window, and Connection::read widens it again as the
  // owner consumes bytes.
  params.initial_max_stream_data_bidi_local = transport.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = transport.stream_receive_window;
  params.initial_max_stream_data_uni = transport.stream_receive_window;
  // With the connection-wide limit out of the way, a slow reader on one stream cannot hold up the
  // others. What bounds unread data is the window of each stream together with the number of
  // streams allowed.
  params.initial_max_data = kUnlimitedWindow;
  params.initial_max_streams_bidi = transport.max_concurrent_bidi_streams;
  params.initial_max_streams_uni = transport.max_concurrent_uni_streams;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(transport.max_idle_timeout.count()) * NGTCP2_MILLISECONDS;
  params.max_udp_payload_size = transport.max_udp_payload_size;
  // 0 tells the peer that DATAGRAM frames are not accepted here. Any other buffer size announces
  // the full 65535, and on_recv_datagram drops what is larger than the buffer.
  params.max_datagram_frame_size = transport.datagram_receive_buffer == 0 ? 0 : 65535;
  if (side == Side::Server) {
    if (original_dcid != nullptr) params.original_dcid = *original_dcid;
    // The token is computed from reset_key and the connection ID, so whoever holds the same key
    // can work it out again from the ID alone, with no connection state. on_get_new_connection_id
    // derives the tokens of later IDs in the same way.
    params.stateless_reset_token_present = 1;
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, impl->reset_key.data(),
                                                     impl->reset_key.size(), &scid) != 0) {
      return nullptr;
    }
  }

  // Both calls receive impl.get() as user_data, which is what impl_of casts back in every
  // callback. The pointer stays good when the unique_ptr is returned to the caller.
  int rv = side == Side::Client
               ? ngtcp2_conn_client_new(&impl->conn, &dcid, &scid, &path, version, &callbacks, &settings, &params,
                                        nullptr, impl.get())
               : ngtcp2_conn_server_new(&impl->conn, &dcid, &scid, &path, version, &callbacks, &settings, &params,
                                        nullptr, impl.get());
  if (rv != 0) return nullptr;

  auto session = detail::TlsSession::create(side, tls, get_conn, impl.get(), server_name);
  if (!session) return nullptr;
  impl->tls.emplace(std::move(*session));
  // The handle is taken from the session at its final place in impl->tls, not from the local
  // variable, which has been moved from by now.
  ngtcp2_conn_set_tls_native_handle(impl->conn, impl->tls->native());
  if (transport.keep_alive_interval) {
    ngtcp2_conn_set_keep_alive_timeout(
        impl->conn, static_cast<ngtcp2_duration>(transport.keep_alive_interval->count()) * NGTCP2_MILLISECONDS);
  }
  return impl;
}

// ---- ngtcp2 callbacks ----------------------------------------------------------------------

int Connection::Impl::on_handshake_completed(ngtcp2_conn*, void* user_data) {
  auto* self = impl_of(user_data);
  // Both events are queued at the same moment, and the owner polls them in this order: handshake
  // data first, then the connection itself.
  self->events.push_back(Event{Event::HandshakeDataReady{}});
  self->events.push_back(Event{Event::Connected{}});
  return 0;
}

// Finds the entry of a stream or makes it. Only a new entry raises the highest id seen, and that
// mark outlives the entry, which is how stream_existed can still answer once maybe_forget has
// erased it.
Connection::Impl::Stream& Connection::Impl::stream_entry(std::int64_t id) {
  auto [it, inserted] = streams.try_emplace(id);
  if (inserted) note_stream(id);
  return it->second;
}

// The low two bits of an id give its kind, who opened it and whether it runs both ways, and ids of
// one kind are 4 apart. Id 9 has 9 & 3 = 1, so it counts as a bidirectional stream opened by the
// server.
void Connection::Impl::note_stream(std::int64_t id) {
  auto kind = static_cast<std::size_t>(id & 0x3);
  highest_stream[kind] = std::max(highest_stream[kind], id);
}

// Used when no entry is found, to tell a stream that is over from one that never was. With 8 as
// the highest id of kind 0, id 4 existed and id 12 did not. An id too large for a signed 64-bit
// integer arrives here negative and counts as unknown.
bool Connection::Impl::stream_existed(std::int64_t id) const {
  return id >= 0 && id <= highest_stream[static_cast<std::size_t>(id & 0x3)];
}

// ngtcp2 delivers the bytes of a stream in order and without gaps, so they can simply be appended.
// No credit is given back here for bytes that are kept: that happens in Connection::read, so an
// owner that does not read holds its peer back.
int Connection::Impl::on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                                          const std::uint8_t* data, std::size_t datalen, void* user_data, void*) {
  auto* self = impl_of(user_data);
  auto& stream = self->stream_entry(stream_id);
  if (stream.recv_closed) {
    // Stopped by us: the bytes still arriving are credited back so the connection window stays open.
    ngtcp2_conn_extend_max_offset(self->conn, datalen);
    return 0;
  }
  stream.recv.push(data, datalen);
  // The end may come with no bytes at all. The stream is still marked readable below, as the owner
  // learns of the end only by reading.
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) stream.fin_received = true;
  self->mark_readable(stream_id, stream);
  return 0;
}

// At most one StreamReadable is outstanding for a stream. Connection::read clears the flag, and
// the next event comes only with new data, an end or a reset. An owner that stops reading early
// gets no reminder of the bytes left, so it should read until Blocked or the end.
void Connection::Impl::mark_readable(std::int64_t id, Stream& stream) {
  if (stream.readable_reported) return;
  stream.readable_reported = true;
  events.push_back(Event{Event::StreamReadable{StreamId{static_cast<std::uint64_t>(id)}}});
}

// Moves the acknowledged offset forward and frees the room this gives. With acked at 100, a report
// of offset 100 and length 50 ends at 150 and releases 50 bytes. A report that ends at or below
// acked releases nothing, which also covers streams whose data was dropped, since there acked
// already equals written.
int Connection::Impl::on_acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                                  std::uint64_t datalen, void* user_data, void*) {
  auto* self = impl_of(user_data);
  auto it = self->streams.find(stream_id);
  if (it == self->streams.end()) return 0;
  auto& stream = it->second;
  std::uint64_t end = offset + datalen;
  if (end > stream.acked) {
    std::uint64_t newly = end - stream.acked;
    stream.acked = end;
    self->release_send_buffer(stream, newly);
  }
  self->check_finished(stream_id, stream);
  return 0;
}

// Frees whole chunks but counts single bytes. With chunks of 100 and 200 bytes and acked at 250,
// the first chunk goes and the second stays, because ngtcp2 may still point into it to send its
// tail again. buffered_send still falls by all the bytes acknowledged, so it measures
// unacknowledged data and not memory held.
void Connection::Impl::release_send_buffer(Stream& stream, std::uint64_t bytes) {
  // Chunks wholly below the acknowledged offset are no longer needed by ngtcp2.
  while (!stream.chunks.empty() && stream.chunks_base + stream.chunks.front().size() <= stream.acked) {
    stream.chunks_base += stream.chunks.front().size();
    stream.chunks.pop_front();
    // Acknowledged bytes were sent, so the cursor lies past the chunk that goes.
    if (stream.send_cursor > 0) {
      --stream.send_cursor;
    } else {
      stream.send_cursor_offset = stream.chunks_base;
    }
  }
  // The clamp keeps the unsigned counter from wrapping below zero.
  bytes = std::min(bytes, buffered_send);
  buffered_send -= bytes;
  if (bytes > 0) wake_writers();
}

// The send window is shared by the whole connection, so room freed by one stream is announced to
// every stream that was refused. The event does not reserve room: the first writer may take it
// all, and Connection::write then puts the others back on the list.
void Connection::Impl::wake_writers() {
  for (auto id : write_blocked) {
    auto it = streams.find(id);
    if (it == streams.end() || it->second.send_closed || it->second.stopped) continue;
    events.push_back(Event{Event::StreamWritable{StreamId{static_cast<std::uint64_t>(id)}}});
  }
  write_blocked.clear();
}

// Reports a stream as finished once, when its end was sent and every byte written is acknowledged.
// A stream that was reset or stopped never counts as finished. Both the acknowledgement callback
// and the stream's close ask, as either can be the one to complete it.
void Connection::Impl::check_finished(std::int64_t id, Stream& stream) {
  if (stream.finished_reported || !stream.fin_sent || stream.reset_sent || stream.stopped) return;
  if (stream.acked < stream.written) return;
  stream.finished_reported = true;
  events.push_back(Event{Event::StreamFinished{StreamId{static_cast<std::uint64_t>(id)}}});
}

int Connection::Impl::on_stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
  auto* self = impl_of(user_data);
  const auto kind = static_cast<std::size_t>(stream_id & 0x3);
  // next_remote holds the lowest id of each kind not announced to the owner yet. An id below it
  // was announced as implicit: the owner could use it at once, but ngtcp2 had no such stream, so
  // sends, resets and stops were held back until now.
  if (stream_id < self->next_remote[kind]) {
    // Announced already, when the peer opened a higher one; what was written to it may go now.
    auto it = self->streams.find(stream_id);
    if (it != self->streams.end() && it->second.implicit) {
      auto& stream = it->second;
      stream.implicit = false;
      if (stream.deferred_reset) {
        // The exchange empties the stored code as it is read, so a deferred reset is carried out
        // once. It also takes precedence over bytes that were written before the reset and not yet
        // sent.
        ngtcp2_conn_shutdown_stream_write(self->conn, stream_id, *std::exchange(stream.deferred_reset, std::nullopt));
      } else if (stream.sent < stream.written || stream.fin_requested) {
        self->send_ready.insert(stream_id);
      }
      if (stream.deferred_stop) {
        ngtcp2_conn_shutdown_stream_read(self->conn, stream_id, *std::exchange(stream.deferred_stop, std::nullopt));
      }
    }
    return 0;
  }
  // Opening a stream opens every lower one of its type, and the owner accepts them in order: the
  // first bidirectional stream of a link is its control stream, whether or not bytes came on it yet.
  bool bidi = (stream_id & 0x2) == 0;
  // If next_remote is 0 and the peer opens stream 8, the loop announces 0, 4 and 8 in that order.
  // 0 and 4 are marked implicit, and next_remote then moves to 12. Going upward keeps the accept
  // queues sorted by id.
  for (std::int64_t id = self->next_remote[kind]; id <= stream_id; id += 4) {
    auto& stream = self->stream_entry(id);
    stream.implicit = id != stream_id;
    if (bidi) {
      self->incoming_bidi.push_back(id);
    } else {
      self->incoming_uni.push_back(id);
      // The peer's unidirectional stream has no send side here.
      stream.send_closed = true;
    }
    self->events.push_back(Event{Event::StreamOpened{bidi ? Direction::Bidirectional : Direction::Unidirectional}});
  }
  self->next_remote[kind] = stream_id + 4;
  return 0;
}

// The steps depend on their order: credit for the peer, then the last events of the send side,
// then the release of its buffers. maybe_forget comes last because it may erase the entry, after
// which the reference to the stream is dead.
int Connection::Impl::on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id,
                                      std::uint64_t app_error_code, void* user_data, void*) {
  auto* self = impl_of(user_data);
  auto it = self->streams.find(stream_id);
  if (it == self->streams.end()) return 0;
  // ngtcp2 grants no new stream credit for a stream it announced: each peer stream that ends
  // makes room for one. (Streams it never announced it credits back itself; those have no entry.)
  if (ngtcp2_conn_is_local_stream(self->conn, stream_id) == 0) {
    if ((stream_id & 0x2) == 0) {
      ngtcp2_conn_extend_max_streams_bidi(self->conn, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(self->conn, 1);
    }
  }
  auto& stream = it->second;
  // The send side is incomplete when nobody ended it on purpose and its end was not sent, or was
  // sent but not wholly acknowledged. Only the first of these, together with an application error
  // code, is reported as a stop.
  bool send_incomplete = !stream.send_closed && !stream.reset_sent && !stream.stopped &&
                         (!stream.fin_sent || stream.acked < stream.written);
  if (send_incomplete && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0 && !stream.fin_sent) {
    // Our send side was cut short by the peer's STOP_SENDING (ngtcp2 answered it with a reset).
    self->report_stopped(stream_id, stream, app_error_code);
  }
  // A fin-only frame is acknowledged without a data offset; the close tells us it arrived.
  if (stream.fin_sent && !stream.reset_sent && !stream.stopped) {
    stream.acked = std::max(stream.acked, stream.written);
    self->check_finished(stream_id, stream);
  }
  // Must be set before drop_send_data, which frees chunks for good only when ngtcp2 is done with
  // the stream.
  stream.quic_closed = true;
  self->drop_send_data(stream);
  self->send_ready.erase(stream_id);
  self->maybe_forget(stream_id);
  return 0;
}

// Can be reached twice for one stream, from write_packet with code 0 and from the close with the
// peer's code. The flag lets only the first through. The stream leaves write_blocked before its
// data is dropped, as dropping wakes the writers on that list.
void Connection::Impl::report_stopped(std::int64_t id, Stream& stream, std::uint64_t error_code) {
  if (stream.stopped || stream.reset_sent) return;
  stream.stopped = true;
  send_ready.erase(id);
  write_blocked.erase(id);
  drop_send_data(stream);
  events.push_back(Event{Event::StreamStopped{StreamId{static_cast<std::uint64_t>(id)}, error_code}});
}

// Gives up everything not yet acknowledged and returns its room. With 500 bytes written and 200
// acknowledged, 300 leave buffered_send. Acknowledged, sent and cursor offsets all move to the end
// of what was written, so nothing looks pending and late acknowledgements change nothing.
void Connection::Impl::drop_send_data(Stream& stream) {
  std::uint64_t held = stream.written - std::min(stream.written, stream.acked);
  held = std::min(held, buffered_send);
  buffered_send -= held;
  stream.acked = stream.written;
  if (stream.quic_closed) {
    stream.dropped.clear();
  } else {
    // While ngtcp2 still knows the stream it may hold pointers to bytes already sent, so the
    // chunks are parked here and not freed. The call made at the stream's close clears them.
    for (Bytes& chunk : stream.chunks) stream.dropped.push_back(std::move(chunk));
  }
  stream.chunks.clear();
  stream.chunks_base = stream.written;
  stream.sent = stream.written;
  stream.send_cursor = 0;
  stream.send_cursor_offset = stream.written;
  if (held > 0) wake_writers();
}

// An entry goes only when ngtcp2 has closed the stream, the receive side is done and no
// StreamReadable is waiting to be answered. Callers reach this from either side, so whichever
// condition is met last does the erasing. After this call a reference to the stream may no longer
// be valid.
void Connection::Impl::maybe_forget(std::int64_t id) {
  auto it = streams.find(id);
  if (it == streams.end()) return;
  auto& stream = it->second;
  if (stream.quic_closed && stream.recv_done && !stream.readable_reported) streams.erase(it);
}

// A reset overtakes data the owner has not read yet: the buffer is emptied, and the next read
// returns ReadError::Reset. There is no event of its own, the owner learns of it through
// StreamReadable. A stream the owner stopped itself ignores the reset.
int Connection::Impl::on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t app_error_code,
                                      void* user_data, void*) {
  auto* self = impl_of(user_data);
  auto it = self->streams.find(stream_id);
  if (it == self->streams.end()) return 0;
  auto& stream = it->second;
  if (stream.recv_closed) return 0;
  stream.reset_code = app_error_code;
  stream.recv.clear();
  self->mark_readable(stream_id, stream);
  return 0;
}

void Connection::Impl::report_available(bool& blocked, Direction direction) {
  // Only an owner that was refused an open learns that it may open again.
  if (!blocked) return;
  blocked = false;
  events.push_back(Event{Event::StreamAvailable{direction}});
}

int Connection::Impl::on_extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) {
  auto* self = impl_of(user_data);
  self->report_available(self->bidi_blocked, Direction::Bidirectional);
  return 0;
}

int Connection::Impl::on_extend_max_local_streams_uni(ngtcp2_conn*, std::uint64_t, void* user_data) {
  auto* self = impl_of(user_data);
  self->report_available(self->uni_blocked, Direction::Unidirectional);
  return 0;
}

int Connection::Impl::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data,
                                                void*) {
  auto* self = impl_of(user_data);
  auto it = self->streams.find(stream_id);
  // The stream need not be queued for sending here: write_packet leaves a stream in send_ready for
  // as long as it has unsent bytes, even when flow control blocked it.
  if (it == self->streams.end() || it->second.send_closed || it->second.stopped) return 0;
  // Credit for a stream with bytes waiting: they go out on the next transmit; an owner that was
  // refused a write learns it may write again.
  if (self->write_blocked.erase(stream_id) > 0) {
    self->events.push_back(Event{Event::StreamWritable{StreamId{static_cast<std::uint64_t>(stream_id)}}});
  }
  return 0;
}

// Supplies a random connection ID of the length ngtcp2 asks for, with its reset token. The owner
// hears of it through an endpoint event, since packets will arrive under the new ID and must find
// their way to this connection. The event is queued only once the token could be made.
int Connection::Impl::on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                               void* user_data) {
  auto* self = impl_of(user_data);
  gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen);
  cid->datalen = cidlen;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, self->reset_key.data(), self->reset_key.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  self->endpoint_events.push_back(
      EndpointEvent{EndpointEvent::NewConnectionIds{{Bytes(cid->data, cid->data + cid->datalen)}}});
  return 0;
}

// The counterpart of on_get_new_connection_id: tells the owner that this ID no longer leads to the
// connection.
int Connection::Impl::on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto* self = impl_of(user_data);
  self->endpoint_events.push_back(
      EndpointEvent{EndpointEvent::RetiredConnectionId{Bytes(cid->data, cid->data + cid->datalen)}});
  return 0;
}

int Connection::Impl::on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t datalen,
                                       void* user_data) {
  auto* self = impl_of(user_data);
  std::size_t limit = self->transport.datagram_receive_buffer;
  // A datagram larger than the entire buffer is dropped before anything is evicted, or it would
  // empty the queue and still not fit. With a limit of 1000 and 400 + 500 bytes queued, a new one
  // of 300 pushes out the 400 and leaves 800.
  if (limit == 0 || datalen > limit) return 0;
  // A full receive buffer gives up its oldest datagrams: fresh ones matter more to their readers.
  while (!self->datagrams_in.empty() && self->datagrams_in_bytes + datalen > limit) {
    self->datagrams_in_bytes -= self->datagrams_in.front().size();
    self->datagrams_in.pop_front();
  }
  self->datagrams_in.emplace_back(data, data + datalen);
  self->datagrams_in_bytes += datalen;
  // One event is queued for each datagram stored, and evicting a datagram does not withdraw its
  // event. The owner can therefore see more events than datagrams and must expect recv_datagram to
  // return nothing.
  self->events.push_back(Event{Event::DatagramReceived{}});
  return 0;
}

// Only leaves a mark. The read in progress then ends with NGTCP2_ERR_DRAINING, the same error as
// for a close by the peer, and fail uses the mark to tell the two apart.
int Connection::Impl::on_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
  impl_of(user_data)->reset_received = true;
  return 0;
}

// ---- closing ------------------------------------------------------------------------------

void Connection::Impl::lose(std::string reason, std::optional<std::uint64_t> application_code) {
  // The first reason wins. A local close followed by the peer's own close, for example, still
  // gives the owner one ConnectionLost.
  if (lost_reported) return;
  lost_reported = true;
  events.push_back(Event{Event::ConnectionLost{std::move(reason), application_code}});
}

// The last state, from which nothing leads back. The check makes sure that the owner is told once
// that it may forget the connection.
void Connection::Impl::enter_drained() {
  if (state == State::Drained) return;
  state = State::Drained;
  endpoint_events.push_back(EndpointEvent{EndpointEvent::Drained{}});
}

// The peer has closed, so nothing more is sent. The state is kept for three probe timeouts to
// absorb packets still on their way: with a PTO of 50 ms the connection is drained after 150 ms.
void Connection::Impl::enter_draining(Instant now) {
  if (state == State::Draining || state == State::Drained) return;
  state = State::Draining;
  close_deadline = now + std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn));
}

// Writes the close packet once and keeps it, so that append_packet can send the same bytes again
// whenever receive asks for it. If ngtcp2 cannot write one, the packet stays empty and the
// connection waits out its deadline in silence.
void Connection::Impl::enter_closing(Instant now, const ngtcp2_connection_close_error& error) {
  if (state != State::Open) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  close_packet.resize(transport.max_udp_payload_size);
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, close_packet.data(), close_packet.size(),
                                                      &error, ngtcp2_ts(now));
  if (n > 0) {
    close_packet.resize(static_cast<std::size_t>(n));
    close_pending = true;
  } else {
    close_packet.clear();
  }
  state = State::Closing;
  close_deadline = now + std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn));
}

std::string Connection::Impl::describe_peer_close() {
  ngtcp2_connection_close_error error{};
  ngtcp2_conn_get_connection_close_error(conn, &error);
  std::string reason;
  if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    reason = "closed by peer: application code " + std::to_string(error.error_code);
  } else if (error.error_code >= 0x100 && error.error_code <= 0x1ff) {
    reason = "closed by peer: TLS alert " + std::to_string(error.error_code - 0x100);
  } else {
    reason = "closed by peer: transport error " + hex_code(error.error_code);
  }
  if (error.reason != nullptr && error.reasonlen > 0) {
    reason += ": " + std::string(reinterpret_cast<const char*>(error.reason), error.reasonlen);
  }
  return reason;
}

void Connection::Impl::fail(Instant now, int liberr) {
  // One place turns an ngtcp2 error into the connection's end; nothing the peer sends can do more.
  if (state != State::Open) return;
  // The errors fall into three groups. Where there is nobody to tell, as after a timeout or a
  // stateless reset, the connection drains at once. After a close by the peer it waits without
  // sending. For everything else it sends a close of its own.
  switch (liberr) {
    case NGTCP2_ERR_DRAINING: {
      if (reset_received) {
        lose("stateless reset");
        enter_drained();
        return;
      }
      ngtcp2_connection_close_error error{};
      ngtcp2_conn_get_connection_close_error(conn, &error);
      std::optional<std::uint64_t> app;
      // The owner gets a code only if the peer's application chose one. A transport code appears
      // in the reason text alone, so that it cannot be mistaken for an application's.
      if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) app = error.error_code;
      lose(describe_peer_close(), app);
      enter_draining(now);
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
      lose("idle timeout");
      enter_drained();
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      lose("handshake timeout");
      enter_drained();
      return;
    case NGTCP2_ERR_DROP_CONN:
      lose("connection dropped");
      enter_drained();
      return;
    case NGTCP2_ERR_CRYPTO: {
      // The alert TLS raised locally. It goes to the peer inside the close packet, and to the
      // owner as text.
      std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
      ngtcp2_connection_close_error error{};
      ngtcp2_connection_close_error_default(&error);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
      lose("TLS alert " + std::to_string(alert));
      enter_closing(now, error);
      return;
    }
    default: {
      ngtcp2_connection_close_error error{};
      ngtcp2_connection_close_error_default(&error);
      ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
      lose(std::string("transport failure: ") + ngtcp2_strerror(liberr));
      enter_closing(now, error);
      return;
    }
  }
}

// ---- the owner's side --------------------------------------------------------------------

void Connection::Impl::receive(const ConnectionEvent::Datagram& datagram) {
  // Packets are counted in every state, also those ignored below because the connection is already
  // over.
  last_now = std::max(last_now, datagram.now);
  received_packets += 1;
  received_bytes += datagram.contents.size();
  if (state == State::Drained || state == State::Draining) return;
  if (state == State::Closing) {
    // Each packet from a peer that missed our close is answered with the close again.
    if (!close_packet.empty()) close_pending = true;
    return;
  }
  // A client never migrates, and a link-local server may answer from another of its addresses
  // than the one dialled (a neighbour first known by a stand-in address; the link handshake checks
  // where it really is): the client's packets are read on the path it dialled, which its keys
  // still authenticate, or it would drop every answer.
  ngtcp2_path path = path_for(side == Side::Client ? remote : datagram.remote);
  ngtcp2_pkt_info pi{};
  pi.ecn = datagram.ecn;
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, datagram.contents.data(), datagram.contents.size(),
                                ngtcp2_ts(datagram.now));
  // A discarded packet says nothing about the health of the connection. Any other error ends it
  // through fail.
  if (rv == 0 || rv == NGTCP2_ERR_DISCARD_PKT) return;
  fail(datagram.now, rv);
}

// Once the connection is closing or draining, ngtcp2's timers no longer matter and our own
// deadline decides. Before that an expiry may reveal a loss, an idle timeout or a handshake
// timeout, and the last two come back as errors for fail. Calling this early does no harm to the
// deadline, as it is compared with now.
void Connection::Impl::timeout(Instant now) {
  last_now = std::max(last_now, now);
  if (state == State::Drained) return;
  if (state == State::Closing || state == State::Draining) {
    if (now >= close_deadline) enter_drained();
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn, ngtcp2_ts(now));
  if (rv != 0) fail(now, rv);
}

// Follows the same cases as timeout, so the owner is woken for exactly what timeout will handle.
// ngtcp2 reports UINT64_MAX when no timer is set. The expiry is read as nanoseconds since the
// Clock's epoch, so ngtcp2_ts must count from there too.
std::optional<Instant> Connection::Impl::next_timeout() const {
  if (state == State::Drained) return std::nullopt;
  if (state == State::Closing || state == State::Draining) return close_deadline;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  if (expiry == UINT64_MAX) return std::nullopt;
  return Instant(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(expiry)));
}

// Collects packets for one destination into a single buffer that can be handed to the system in
// one send. Packets are written until the batch is full, a shorter one ends it, one does not fit
// and is put in carry, or there is nothing left to send.
std::optional<Transmit> Connection::Impl::transmit(Instant now, std::size_t max_datagrams) {
  last_now = std::max(last_now, now);
  if (state == State::Drained) carry.reset();
  std::size_t limit = std::max<std::size_t>(max_datagrams, 1);
  if (limit > 1 && state == State::Open) {
    // A batch leaves at once, so it holds no more than the pacer lets go without spacing.
    const std::size_t packet = std::max<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn), 1);
    // With a send quantum of 12000 bytes and packets of 1200, at most 10 packets go into a batch,
    // even if the owner offered room for 64. The lower bound of 1 lets a packet through when the
    // quantum is smaller than that.
    limit = std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn) / packet, 1, limit);
  }
  Transmit out;
  std::size_t segment = 0;
  std::size_t count = 0;
  // The packet left over from the last call opens this batch, and its size becomes the segment
  // size. It was written and counted back then, so it only has to leave.
  if (carry) {
    out = std::move(*carry);
    carry.reset();
    segment = out.contents.size();
    count = 1;
  } else {
    out.contents.reserve(limit * transport.max_udp_payload_size);
  }
  // Segments of one batch share destination and ECN, and all but the last have the first's size;
  // a packet that does not fit the batch waits for the next call.
  bool wrote = false;
  while (count < limit && !carry) {
    // With segments of 1200, a third packet of 700 brings the buffer to 3100 bytes, and 3100 %
    // 1200 is not 0. The receiver of the batch splits it at every 1200 bytes, so nothing may
    // follow a short packet.
    if (count > 0 && out.contents.size() % segment != 0) break;  // a shorter packet ended it
    const std::size_t n = append_packet(now, out, segment);
    if (n == 0) break;
    wrote = true;
    if (count == 0) segment = n;
    ++count;
  }
  // Tells the pacer once, after the whole batch. A packet that ended up in carry was written by
  // ngtcp2 as well and must count, even if the batch itself gained nothing.
  if ((wrote || carry) && state == State::Open) ngtcp2_conn_update_pkt_tx_time(conn, ngtcp2_ts(now));
  if (count == 0) return std::nullopt;
  // Set only for a real batch; a single packet needs no splitting.
  if (count > 1) out.segment_size = segment;
  return out;
}

// ngtcp2 decides which path a packet takes, and its choice becomes the new remote, which is how
// the server follows a client that moved. If no path was filled in, the known remote is kept.
// Packets are counted when written, so one that waits in carry is already included.
SocketAddress Connection::Impl::note_sent(const ngtcp2_path_storage& ps, std::size_t size) {
  SocketAddress destination = remote;
  if (ps.path.remote.addrlen > 0 && ps.path.remote.addrlen <= sizeof(sockaddr_in6)) {
    std::memcpy(destination.data(), ps.path.remote.addr, ps.path.remote.addrlen);
    destination.resize(ps.path.remote.addrlen);
    remote = destination;
  }
  sent_packets += 1;
  sent_bytes += size;
  return destination;
}

// Writes one packet at the end of out and returns its size. 0 means that the batch did not grow:
// either there was nothing to send or the packet went to carry, so the caller must look at carry
// as well.
std::size_t Connection::Impl::append_packet(Instant now, Transmit& out, std::size_t segment) {
  if (state == State::Drained || state == State::Draining) return 0;
  if (state == State::Closing) {
    if (!close_pending) return 0;
    close_pending = false;
    sent_packets += 1;
    sent_bytes += close_packet.size();
    Transmit close{remote, 0, std::nullopt, local_ip, close_packet};
    // A close packet is not mixed into a batch that has begun, as its size and marking need not
    // match. It opens the next one.
    if (!out.contents.empty()) {
      carry = std::move(close);
      return 0;
    }
    out = std::move(close);
    return out.contents.size();
  }
  const std::size_t at = out.contents.size();
  // The buffer grows by a full packet first, because ngtcp2 writes straight into it, and is cut
  // back to the size really written on every way out.
  out.contents.resize(at + transport.max_udp_payload_size);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = write_packet(now, out.contents.data() + at, transport.max_udp_payload_size, ps, pi);
  if (n <= 0) {
    out.contents.resize(at);
    if (n == 0) return 0;
    fail(now, static_cast<int>(n));
    // fail has moved the state away from Open, so this second call ends in one of the branches at
    // the top and cannot recurse further.
    return append_packet(now, out, segment);  // the close that failure wrote, if any
  }
  const auto size = static_cast<std::size_t>(n);
  const SocketAddress destination = note_sent(ps, size);
  const auto ecn = static_cast<std::uint8_t>(pi.ecn & 0x3);
  if (at == 0) {
    out.destination = destination;
    out.ecn = ecn;
    out.source = local_ip;
    out.contents.resize(size);
    return size;
  }
  // A smaller packet may still join, as the last one. A larger one, such as a path MTU probe of
  // 1400 bytes after segments of 1200, cannot. ngtcp2 has already counted it as sent, so it is
  // kept in carry and not thrown away.
  if (destination != out.destination || ecn != out.ecn || size > segment) {
    const auto begin = out.contents.begin() + static_cast<std::ptrdiff_t>(at);
    carry = Transmit{destination, ecn, std::nullopt, local_ip, Bytes(begin, begin + static_cast<std::ptrdiff_t>(size))};
    out.contents.resize(at);
    return 0;
  }
  out.contents.resize(at + size);
  return size;
}

// Fills one packet: datagrams first, then streams, then whatever ngtcp2 has to send itself. The
// MORE flags let several frames share a packet. After NGTCP2_ERR_WRITE_MORE the packet is
// unfinished, and the next write must use the same dest, ps and pi, which is why the loop goes on
// instead of returning.
ngtcp2_ssize Connection::Impl::write_packet(Instant now, std::uint8_t* dest, std::size_t capacity,
                                            ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi) {
  ngtcp2_tstamp ts = ngtcp2_ts(now);
  auto& skipped = skipped_scratch;
  skipped.clear();
  // Walks send_ready once around, starting after the stream served last. With 0, 4 and 8 ready and
  // 4 served last, the order is 8, 0, 4, and 8 is chosen if all priorities are equal. If 0 has a
  // higher priority it wins, and goes on winning until it is blocked or has nothing left. Streams
  // in skipped are passed over for this packet.
  auto next_stream = [&]() -> std::optional<std::int64_t> {
    if (send_ready.empty()) return std::nullopt;
    auto it = send_ready.upper_bound(last_served);
    std::optional<std::int64_t> best;
    std::int32_t best_priority = 0;
    for (std::size_t tries = 0; tries < send_ready.size(); ++tries) {
      if (it == send_ready.end()) it = send_ready.begin();
      if (std::find(skipped.begin(), skipped.end(), *it) == skipped.end()) {
        auto found = streams.find(*it);
        const std::int32_t priority = found == streams.end() ? 0 : found->second.priority;
        // The first in turn among those of the highest priority.
        if (!best || priority > best_priority) {
          best = *it;
          best_priority = priority;
        }
      }
      ++it;
    }
    return best;
  };

  for (std::size_t guard = 0; guard < 4096; ++guard) {
    if (!datagrams_out.empty() && ngtcp2_conn_get_handshake_completed(conn) != 0) {
      auto& front = datagrams_out.front();
      ngtcp2_vec vec{front.data(), front.size()};
      int accepted = 0;
      // An empty datagram is passed as no vector at all: ngtcp2 refuses zero-length vectors.
      ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, dest, capacity, &accepted,
                                                   NGTCP2_WRITE_DATAGRAM_FLAG_MORE, next_datagram_id++, &vec,
                                                   front.empty() ? 0 : 1, ts);
      // An accepted datagram is already part of the packet, even when the result is
      // NGTCP2_ERR_WRITE_MORE, so it must leave the queue before the loop goes on or it would be
      // sent twice.
      if (accepted != 0) {
        pop_datagram_out();
        front_datagram_misses = 0;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
        // Larger than the peer takes now (its limit or the path shrank): it can never go out.
        pop_datagram_out();
        continue;
      }
      if (n < 0) return n;
      // A packet was written but the datagram did not fit in, perhaps because other frames took
      // the space. It gets one more try in the next packet and is dropped after the second miss,
      // or it would block everything behind it. A result of 0 wrote no packet and is no miss.
      if (accepted == 0 && n > 0 && ++front_datagram_misses >= 2) {
        pop_datagram_out();
        front_datagram_misses = 0;
      }
      return n;
    }

    if (auto id = next_stream()) {
      auto& stream = streams[*id];
      std::array<ngtcp2_vec, 16> vecs;
      std::size_t nvecs = 0;
      // The cursor marks the first chunk not wholly sent, which spares a walk over all chunks that
      // only await acknowledgement. With two chunks of 100 bytes and 130 sent, the cursor is at
      // the second, its offset is 100, skip is 30 and the vector covers the last 70 bytes.
      std::uint64_t offset = stream.send_cursor_offset;
      std::uint64_t pending = 0;
      for (std::size_t i = stream.send_cursor; i < stream.chunks.size() && nvecs < vecs.size(); ++i) {
        auto& chunk = stream.chunks[i];
        std::uint64_t chunk_end = offset + chunk.size();
        if (chunk_end > stream.sent) {
          std::uint64_t skip = stream.sent > offset ? stream.sent - offset : 0;
          vecs[nvecs++] = ngtcp2_vec{chunk.data() + skip, static_cast<std::size_t>(chunk.size() - skip)};
          pending += chunk.size() - skip;
        }
        offset = chunk_end;
      }
      // The end may be flagged only if the vectors reach the last byte written. When more than 16
      // chunks are waiting they do not, and the end goes with a later write.
      bool all = stream.sent + pending == stream.written;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (stream.fin_requested && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      ngtcp2_ssize written = -1;
      ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, dest, capacity, &written, flags,
                                                 *id, vecs.data(), nvecs, ts);
      // -1 means that no frame of this stream went into the packet, while 0 is a valid result for
      // a frame that carries just the end. The value counts even if n is an error code such as
      // NGTCP2_ERR_WRITE_MORE.
      if (written >= 0) {
        stream.sent += static_cast<std::uint64_t>(written);
        while (stream.send_cursor < stream.chunks.size() &&
               stream.send_cursor_offset + stream.chunks[stream.send_cursor].size() <= stream.sent) {
          stream.send_cursor_offset += stream.chunks[stream.send_cursor].size();
          ++stream.send_cursor;
        }
        // If only part of the bytes fitted, ngtcp2 left the end out, and it has to be asked for
        // again.
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && static_cast<std::uint64_t>(written) == pending) {
          stream.fin_sent = true;
        }
        last_served = *id;
      }
      if (stream.sent == stream.written && (!stream.fin_requested || stream.fin_sent)) send_ready.erase(*id);
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      // The peer's flow control window for this stream is used up. Others may still have credit,
      // so the stream is passed over for this packet but stays in send_ready.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        skipped.push_back(*id);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // ngtcp2 shut the send side on its own: the peer asked us to stop. Its code arrives only
        // with the stream's close, so the event carries 0 when it is learnt here first.
        report_stopped(*id, stream, 0);
        send_ready.erase(*id);
        continue;
      }
      if (n < 0) return n;
      // Marking the stream keeps next_stream from choosing it again at once, so the loop moves on
      // to the remaining streams and in the end to the plain write below.
      if (n == 0) skipped.push_back(*id);
      if (n == 0 && written < 0) continue;
      return n;
    }

    // Stream -1 stands for no stream data. This call sends acknowledgements, control frames,
    // retransmissions and probes, and it also completes a packet that the MORE writes above have
    // begun.
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, dest, capacity, nullptr,
                                               NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
    return n;
  }
  return 0;
}

// Expects a datagram in the queue. The event goes out only if send_datagram had to evict something
// before, and only once the queue is below its limit again.
void Connection::Impl::pop_datagram_out() {
  datagrams_out_bytes -= std::min(datagrams_out_bytes, datagrams_out.front().size());
  datagrams_out.pop_front();
  if (datagrams_blocked && datagrams_out_bytes < transport.datagram_send_buffer) {
    datagrams_blocked = false;
    events.push_back(Event{Event::DatagramsUnblocked{}});
  }
}

// The largest payload that fits both the path and the peer. On a 1200-byte path with an 8-byte
// connection ID the overhead is 24 + 8 = 32, which leaves 1168. The peer's limit covers the entire
// frame, so type and length take 3 off it: 65535 allows 65532. The path size can change, so the
// result holds for the moment only.
std::optional<std::size_t> Connection::Impl::datagram_size() const {
  if (state != State::Open || ngtcp2_conn_get_handshake_completed(conn) == 0) return std::nullopt;
  const ngtcp2_transport_params* remote_params = ngtcp2_conn_get_remote_transport_params(conn);
  if (remote_params == nullptr || remote_params->max_datagram_frame_size == 0) return std::nullopt;
  std::size_t dcid_length = ngtcp2_conn_get_dcid(conn)->datalen;
  std::size_t payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  std::size_t overhead = kDatagramOverhead + dcid_length;
  if (payload <= overhead) return std::nullopt;
  std::size_t by_path = payload - overhead;
  std::size_t by_peer = remote_params->max_datagram_frame_size > 3
                            ? static_cast<std::size_t>(remote_params->max_datagram_frame_size - 3)
                            : 0;
  return std::min(by_path, by_peer);
}

// ---- Connection ----------------------------------------------------------------------------

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is a complete type, as the unique_ptr needs to be able to delete it.
Connection::~Connection() = default;
// A move hands over the pointer and leaves the Impl where it is, so the addresses ngtcp2 and TLS
// hold stay valid. The object moved from has no Impl, and its other methods must not be called.
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;

Side Connection::side() const { return impl_->side; }

// Events of any other kind are ignored.
void Connection::handle_event(const ConnectionEvent& event) {
  if (const auto* datagram = std::get_if<ConnectionEvent::Datagram>(&event.kind)) impl_->receive(*datagram);
}

void Connection::handle_timeout(Instant now) { impl_->timeout(now); }
std::optional<Instant> Connection::poll_timeout() const { return impl_->next_timeout(); }

std::optional<Transmit> Connection::poll_transmit(Instant now, std::size_t max_datagrams) {
  return impl_->transmit(now, max_datagrams);
}

// Hands out one event at a time, oldest first. Events arise not only from packets received but
// also in timeouts, transmits and calls such as close, so the owner should poll until empty after
// each of them.
std::optional<Event> Connection::poll() {
  if (impl_->events.empty()) return std::nullopt;
  Event event = std::move(impl_->events.front());
  impl_->events.pop_front();
  return event;
}

std::optional<EndpointEvent> Connection::poll_endpoint_events() {
  if (impl_->endpoint_events.empty()) return std::nullopt;
  // g++ 12 at -O3 takes members of the moved event's variant for uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  EndpointEvent event = std::move(impl_->endpoint_events.front());
  impl_->endpoint_events.pop_front();
  return event;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
}

// Returns nothing when the connection is over or ngtcp2 refuses the stream, usually because the
// peer's stream limit is reached. The refusal is remembered, and StreamAvailable follows once the
// peer raises the limit.
std::optional<StreamId> Connection::open(Direction direction) {
  if (impl_->state != Impl::State::Open) return std::nullopt;
  std::int64_t id = -1;
  bool bidi = direction == Direction::Bidirectional;
  int rv = bidi ? ngtcp2_conn_open_bidi_stream(impl_->conn, &id, nullptr)
                : ngtcp2_conn_open_uni_stream(impl_->conn, &id, nullptr);
  if (rv != 0) {
    (bidi ? impl_->bidi_blocked : impl_->uni_blocked) = true;
    return std::nullopt;
  }
  auto& stream = impl_->stream_entry(id);
  // A unidirectional stream we open has no receive side. Counting it as done lets maybe_forget
  // erase the entry as soon as ngtcp2 closes the stream.
  if (!bidi) stream.recv_done = true;
  return StreamId{static_cast<std::uint64_t>(id)};
}

std::optional<StreamId> Connection::accept(Direction direction) {
  auto& queue = direction == Direction::Bidirectional ? impl_->incoming_bidi : impl_->incoming_uni;
  if (queue.empty()) return std::nullopt;
  std::int64_t id = queue.front();
  queue.pop_front();
  return StreamId{static_cast<std::uint64_t>(id)};
}

// Takes as much as the send window has room for and copies it into a new chunk. With a window of
// 1000, 900 buffered and 300 offered, it takes 100, returns 100 and notes the stream as blocked,
// so that StreamWritable tells the owner when to offer the rest. Only a write that finds no room
// at all returns Blocked.
std::expected<std::size_t, WriteError> Connection::write(StreamId id, std::span<const std::uint8_t> data) {
  auto sid = static_cast<std::int64_t>(id.value);
  auto it = impl_->streams.find(sid);
  if (it == impl_->streams.end()) {
    return std::unexpected(impl_->stream_existed(sid) ? WriteError::ClosedStream : WriteError::UnknownStream);
  }
  auto& stream = it->second;
  if (stream.stopped) return std::unexpected(WriteError::Stopped);
  if (stream.send_closed || stream.fin_requested || stream.quic_closed) return std::unexpected(WriteError::ClosedStream);
  if (impl_->state != Impl::State::Open) return std::unexpected(WriteError::ClosedStream);
  if (data.empty()) return 0;
  std::uint64_t room = impl_->transport.send_window > impl_->buffered_send
                           ? impl_->transport.send_window - impl_->buffered_send
                           : 0;
  if (room == 0) {
    impl_->write_blocked.insert(sid);
    return std::unexpected(WriteError::Blocked);
  }
  std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(room, data.size()));
  stream.chunks.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(taken));
  stream.written += taken;
  impl_->buffered_send += taken;
  // An implicit stream is unknown to ngtcp2 as yet. Its bytes wait in the chunks until
  // on_stream_open puts it into send_ready.
  if (!stream.implicit) impl_->send_ready.insert(sid);
  if (taken < data.size()) impl_->write_blocked.insert(sid);
  return taken;
}

// Only notes the end, which write_packet attaches to the last bytes or sends in a frame of its own
// if nothing is left. It needs no room in the send window, so it works on a blocked stream too.
std::expected<void, WriteError> Connection::finish(StreamId id) {
  auto sid = static_cast<std::int64_t>(id.value);
  auto it = impl_->streams.find(sid);
  if (it == impl_->streams.end()) {
    return std::unexpected(impl_->stream_existed(sid) ? WriteError::ClosedStream : WriteError::UnknownStream);
  }
  auto& stream = it->second;
  if (stream.stopped) return std::unexpected(WriteError::Stopped);
  if (stream.send_closed || stream.fin_requested || stream.quic_closed) return std::unexpected(WriteError::ClosedStream);
  stream.fin_requested = true;
  if (!stream.implicit) impl_->send_ready.insert(sid);
  return {};
}

// Higher numbers go first. The value is read each time write_packet picks a stream, so a change
// applies to bytes already buffered.
std::expected<void, WriteError> Connection::set_priority(StreamId id, std::int32_t priority) {
  auto it = impl_->streams.find(static_cast<std::int64_t>(id.value));
  if (it == impl_->streams.end()) {
    return std::unexpected(impl_->stream_existed(static_cast<std::int64_t>(id.value)) ? WriteError::ClosedStream
                                                                                     : WriteError::UnknownStream);
  }
  it->second.priority = priority;
  return {};
}

// Counts the peer's two-way streams that ngtcp2 has not closed, whether or not the owner has
// accepted them. On a client these are the ids 1, 5, 9 and so on, on a server 0, 4, 8.
std::size_t Connection::open_peer_bidi_streams() const {
  // Bit 0 of a stream id names its initiator (0 the client), bit 1 its direction (0 both ways).
  const std::int64_t peer_bit = impl_->side == Side::Client ? 1 : 0;
  std::size_t n = 0;
  for (const auto& [id, stream] : impl_->streams) {
    if ((id & 0x3) == peer_bit && !stream.quic_closed) ++n;
  }
  return n;
}

// Ends the send side without delivering the rest. The flags keep the stream from being written to,
// sent or reported as finished from here on. The chunks stay until on_stream_close drops them, as
// ngtcp2 may still refer to them.
std::expected<void, WriteError> Connection::reset(StreamId id, std::uint64_t error_code) {
  auto sid = static_cast<std::int64_t>(id.value);
  auto it = impl_->streams.find(sid);
  if (it == impl_->streams.end()) {
    return std::unexpected(impl_->stream_existed(sid) ? WriteError::ClosedStream : WriteError::UnknownStream);
  }
  auto& stream = it->second;
  if (stream.send_closed || stream.reset_sent || stream.quic_closed) return std::unexpected(WriteError::ClosedStream);
  stream.reset_sent = true;
  stream.send_closed = true;
  impl_->send_ready.erase(sid);
  if (stream.implicit) {
    stream.deferred_reset = error_code;
  } else {
    ngtcp2_conn_shutdown_stream_write(impl_->conn, sid, error_code);
  }
  return {};
}

std::expected<Chunk, ReadError> Connection::read(StreamId id, std::size_t max_length) {
  auto sid = static_cast<std::int64_t>(id.value);
  auto it = impl_->streams.find(sid);
  if (it == impl_->streams.end()) {
    return std::unexpected(impl_->stream_existed(sid) ? ReadError::ClosedStream : ReadError::UnknownStream);
  }
  auto& stream = it->second;
  // Cleared before anything else, whatever the outcome: new data can then raise a new event, and
  // maybe_forget is free to erase the entry.
  stream.readable_reported = false;
  if (stream.recv_done) return std::unexpected(ReadError::ClosedStream);
  if (stream.reset_code) {
    stream.recv_done = true;
    impl_->maybe_forget(sid);
    return std::unexpected(ReadError::Reset);
  }
  // An empty buffer means Blocked unless the end has come. In that case the owner gets an empty
  // chunk with fin set, once; later reads return ClosedStream.
  if (stream.recv.empty()) {
    if (!stream.fin_received) return std::unexpected(ReadError::Blocked);
    stream.recv_done = true;
    impl_->maybe_forget(sid);
    return Chunk{{}, true};
  }
  Chunk chunk;
  chunk.data = stream.recv.take(max_length);
  const std::size_t n = chunk.data.size();
  // What the owner consumed is the credit the peer gets back.
  if (n > 0) {
    ngtcp2_conn_extend_max_stream_offset(impl_->conn, sid, n);
    ngtcp2_conn_extend_max_offset(impl_->conn, n);
  }
  // The end is reported together with the last bytes, which saves the owner another read.
  // maybe_forget may erase the stream here, so only the local chunk is used afterwards.
  if (stream.recv.empty() && stream.fin_received) {
    chunk.fin = true;
    stream.recv_done = true;
    impl_->maybe_forget(sid);
  }
  return chunk;
}

// Gives up the receive side. The bytes discarded here are credited to the connection but not to
// the stream, since the peer is being asked to send no more on it; on_recv_stream_data does the
// same for bytes still arriving. A StreamReadable already queued may reach the owner after this,
// and its read then fails with ClosedStream.
std::expected<void, ReadError> Connection::stop(StreamId id, std::uint64_t error_code) {
  auto sid = static_cast<std::int64_t>(id.value);
  auto it = impl_->streams.find(sid);
  if (it == impl_->streams.end()) {
    return std::unexpected(impl_->stream_existed(sid) ? ReadError::ClosedStream : ReadError::UnknownStream);
  }
  auto& stream = it->second;
  if (stream.recv_done || stream.recv_closed) return std::unexpected(ReadError::ClosedStream);
  stream.recv_closed = true;
  stream.recv_done = true;
  stream.readable_reported = false;
  // The size has to be taken before the buffer is cleared, as it is the credit owed.
  std::size_t dropped = stream.recv.size();
  stream.recv.clear();
  if (dropped > 0) ngtcp2_conn_extend_max_offset(impl_->conn, dropped);
  if (stream.implicit) {
    stream.deferred_stop = error_code;
  } else {
    ngtcp2_conn_shutdown_stream_read(impl_->conn, sid, error_code);
  }
  impl_->maybe_forget(sid);
  return {};
}

std::expected<void, DatagramError> Connection::send_datagram(Bytes data) {
  if (impl_->transport.datagram_send_buffer == 0) return std::unexpected(DatagramError::Disabled);
  auto limit = impl_->datagram_size();
  // No limit is known before the handshake is complete, after the connection has ended, or if the
  // peer takes no datagrams. Only the last has its own error, and only once the peer's parameters
  // are there to show it.
  if (!limit) {
    const ngtcp2_transport_params* remote_params = ngtcp2_conn_get_remote_transport_params(impl_->conn);
    if (remote_params != nullptr && remote_params->max_datagram_frame_size == 0) {
      return std::unexpected(DatagramError::UnsupportedByPeer);
    }
    return std::unexpected(DatagramError::Disabled);
  }
  if (data.size() > *limit) return std::unexpected(DatagramError::TooLarge);
  // A full send buffer gives up its oldest datagrams, as a datagram is worth less the older it gets.
  while (!impl_->datagrams_out.empty() &&
         impl_->datagrams_out_bytes + data.size() > impl_->transport.datagram_send_buffer) {
    impl_->datagrams_out_bytes -= impl_->datagrams_out.front().size();
    impl_->datagrams_out.pop_front();
    // Eviction never refuses the caller, so this flag is the only sign of congestion, and it leads
    // to DatagramsUnblocked later. The loop also stops at an empty queue, so a datagram larger
    // than the buffer itself is still queued, alone.
    impl_->datagrams_blocked = true;
  }
  impl_->datagrams_out_bytes += data.size();
  impl_->datagrams_out.push_back(std::move(data));
  return {};
}

std::optional<Bytes> Connection::recv_datagram() {
  if (impl_->datagrams_in.empty()) return std::nullopt;
  Bytes datagram = std::move(impl_->datagrams_in.front());
  impl_->datagrams_in.pop_front();
  impl_->datagrams_in_bytes -= datagram.size();
  return datagram;
}

std::optional<std::size_t> Connection::max_datagram_size() const { return impl_->datagram_size(); }

// Does nothing if the connection is already ending, so the first close decides. The reason is only
// referred to by the error and is written into the packet before this returns. The owner must go
// on polling transmits, or the close packet is not sent, and go on handling timeouts until the
// connection is drained.
void Connection::close(Instant now, std::uint64_t error_code, std::span<const std::uint8_t> reason) {
  if (impl_->state != Impl::State::Open) return;
  ngtcp2_connection_close_error error{};
  ngtcp2_connection_close_error_default(&error);
  ngtcp2_connection_close_error_set_application_error(&error, error_code, reason.data(), reason.size());
  impl_->lose("closed locally", error_code);
  impl_->enter_closing(now, error);
}

bool Connection::is_handshaking() const {
  return impl_->state == Impl::State::Open && ngtcp2_conn_get_handshake_completed(impl_->conn) == 0;
}
// True from the first step of closing, while packets and timeouts may still need handling. Only
// is_drained says that nothing more will happen.
bool Connection::is_closed() const { return impl_->state != Impl::State::Open; }
bool Connection::is_drained() const { return impl_->state == Impl::State::Drained; }
SocketAddress Connection::remote_address() const { return impl_->remote; }
std::optional<boost::asio::ip::address_v6> Connection::local_ip() const { return impl_->local_ip; }
std::optional<std::string> Connection::alpn() const { return impl_->tls->alpn(); }
// Turns a missing identity into an empty list; peer_identity keeps the two apart.
std::vector<Bytes> Connection::peer_certificates() const { return impl_->tls->peer_identity().value_or(std::vector<Bytes>{}); }
std::optional<std::vector<Bytes>> Connection::peer_identity() const { return impl_->tls->peer_identity(); }

// Joins ngtcp2's view of the path with the counters kept here. The round-trip time is cut to whole
// microseconds, so 1,234,567 ns reads as 1234. current_mtu is the largest UDP payload, without the
// IP and UDP headers.
ConnectionStats Connection::stats() const {
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(impl_->conn, &stat);
  ConnectionStats out;
  out.rtt = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(stat.smoothed_rtt));
  out.cwnd = stat.cwnd;
  out.sent_packets = impl_->sent_packets;
  out.sent_bytes = impl_->sent_bytes;
  out.received_packets = impl_->received_packets;
  out.received_bytes = impl_->received_bytes;
  out.current_mtu = ngtcp2_conn_get_path_max_tx_udp_payload_size(impl_->conn);
  return out;
}

}  // namespace zelto::link2::quic
