// The entry stages of a connection, over the connection driver's loop: the link handshake of
// link-local connections and the field sync of overlay connections. The protocol decisions are
// the frame-exchange cores of sync.h; these stages feed them the control stream and write what
// they answer.
//
// The control stream is read one whole frame at a time and never past the last frame the field
// sync needs, so whatever the peer sends after it stays in QUIC for the authenticated stage.
// Likewise a stage reports done only once everything it wrote has been handed to QUIC.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "auth/identity_source.h"
#include "base/peer_pubkey.h"
#include "bev64/bev64.h"
#include "link2/connection/driver.h"
#include "link2/connection/stage.h"
#include "link2/handshake/fields.h"
#include "link2/handshake/sync.h"
#include "link2/quic/quic.h"

namespace zelto::link2::handshake {

// Reads the control stream frame by frame, asking QUIC for no byte beyond the current frame.
class ControlReader {
 public:
  struct Failure {
    enum class Kind : std::uint8_t { Ended, TooBig } kind;
    std::uint64_t length = 0;  // for TooBig
  };
  explicit ControlReader(std::uint64_t max_payload) : max_payload_(max_payload) {}
  // The next whole frame, nothing while QUIC has no more bytes of it, or why none can come.
  template <class Conn>
  std::expected<std::optional<RawFrame>, Failure> next(Conn& connection, quic::StreamId id);
  // Whether any byte was read since the last call.
  bool take_progress() { return std::exchange(progress_, false); }

 private:
  std::size_t needed() const;
  std::uint64_t max_payload_;
  std::vector<std::uint8_t> buf_;
  bool progress_ = false;
};

// Writes encoded frames to the control stream in order, queueing what QUIC cannot take yet.
class ControlWriter {
 public:
  // False when the stream can no longer be written.
  template <class Conn>
  bool write(Conn& connection, quic::StreamId id, const RawFrame& frame);
  // Writes what is queued; false when the stream can no longer be written.
  template <class Conn>
  bool flush(Conn& connection, quic::StreamId id);
  bool idle() const { return queue_.empty(); }
  bool closed() const { return closed_; }

 private:
  std::deque<std::vector<std::uint8_t>> queue_;
  std::size_t offset_ = 0;  // of the front entry, already written
  bool closed_ = false;
};

// One whole frame as it goes on the wire: type, BEV64 length, payload.
std::vector<std::uint8_t> encode_frame(const RawFrame& frame);

// What the entry stages of one connection share.
struct EntryState {
  LinkFields local;
  LinkFields remote;
  // The hash salt of this side's own link certificate.
  std::optional<std::vector<std::uint8_t>> own_salt;
  ControlReader reader{kMaxHandshakeFrame};
  ControlWriter writer;

  // Field-sync messages are small; a peer announcing more than this is refused.
  static constexpr std::uint64_t kMaxHandshakeFrame = std::uint64_t{1} << 20;
};

// This side's fields as the identity holds them now, and the peer's as assumed before any
// comparison. Fails when the identity has no link certificate configuration, without which the
// permissions cannot be told.
std::expected<EntryState, std::string> entry_state_from(const auth::identity_source::IdentitySourceIfc& identity,
                                                        bool track_peer_metadata);

using PeerResult = std::expected<base::PeerPubkey, connection::ConnectionError>;

runtime::Task<PeerResult> run_link_handshake(connection::ConnectionDriver& driver, const connection::LinkKind& kind);
runtime::Task<PeerResult> run_client_handshake(connection::ConnectionDriver& driver, const connection::ClientKind& kind,
                                               EntryState& state);
runtime::Task<PeerResult> run_server_handshake(connection::ConnectionDriver& driver, const connection::ServerKind& kind,
                                               EntryState& state);

// The endpoint's entry runner: the stages the connection's kind calls for, then what they
// established for the connection task.
runtime::Task<std::expected<connection::EntryOutcome, connection::ConnectionError>> run_entry(
    connection::ConnectionDriver& driver, const connection::ConnectionKind& kind);

// ---- templates ----

inline std::size_t ControlReader::needed() const {
  if (buf_.size() < 2) return 2;
  std::size_t len_bytes = bev64::encoded_len_from_first(buf_[1]);
  if (buf_.size() < 1 + len_bytes) return 1 + len_bytes;
  auto len = bev64::decode_slice(std::span<const std::uint8_t>(buf_).subspan(1, len_bytes));
  return 1 + len_bytes + static_cast<std::size_t>(len->first);
}

template <class Conn>
std::expected<std::optional<RawFrame>, ControlReader::Failure> ControlReader::next(Conn& connection,
                                                                                  quic::StreamId id) {
  for (;;) {
    if (buf_.size() >= 2) {
      std::size_t len_bytes = bev64::encoded_len_from_first(buf_[1]);
      if (buf_.size() >= 1 + len_bytes) {
        auto len = bev64::decode_slice(std::span<const std::uint8_t>(buf_).subspan(1, len_bytes));
        if (len->first > max_payload_) return std::unexpected(Failure{Failure::Kind::TooBig, len->first});
        if (buf_.size() == 1 + len_bytes + len->first) {
          RawFrame f{buf_[0], std::vector<std::uint8_t>(buf_.begin() + static_cast<std::ptrdiff_t>(1 + len_bytes),
                                                         buf_.end())};
          buf_.clear();
          return std::optional<RawFrame>(std::move(f));
        }
      }
    }
    auto chunk = connection.read(id, needed() - buf_.size());
    if (!chunk) {
      if (chunk.error() == quic::ReadError::Blocked) return std::optional<RawFrame>();
      return std::unexpected(Failure{Failure::Kind::Ended});
    }
    if (!chunk->data.empty()) progress_ = true;
    buf_.insert(buf_.end(), chunk->data.begin(), chunk->data.end());
    if (chunk->fin && buf_.size() < needed()) return std::unexpected(Failure{Failure::Kind::Ended});
    if (chunk->data.empty() && !chunk->fin) return std::optional<RawFrame>();
  }
}

template <class Conn>
bool ControlWriter::write(Conn& connection, quic::StreamId id, const RawFrame& frame) {
  if (closed_) return false;
  queue_.push_back(encode_frame(frame));
  return flush(connection, id);
}

template <class Conn>
bool ControlWriter::flush(Conn& connection, quic::StreamId id) {
  while (!closed_ && !queue_.empty()) {
    const auto& front = queue_.front();
    auto n = connection.write(id, std::span<const std::uint8_t>(front).subspan(offset_));
    if (!n) {
      if (n.error() == quic::WriteError::Blocked) return true;
      closed_ = true;
      break;
    }
    offset_ += *n;
    if (offset_ < front.size()) return true;  // QUIC took part of it: wait for writable
    queue_.pop_front();
    offset_ = 0;
  }
  return !closed_;
}

}  // namespace zelto::link2::handshake
