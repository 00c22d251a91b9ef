// The physical-connection protocol: every unit a physical connection carries (handshake,
// rejection, multiplexer chunk and status, keep-alive, legacy link), their CBOR wire form with
// one-letter keys, and the codec that frames one message as one TLV on a byte stream.
//
// Writers emit definite lengths and the shortest heads in the documented field order; readers
// take maps of either length, skip unknown keys, refuse repeated keys, arrays in place of records,
// nesting deeper than 128 and trailing bytes, and default absent fields. Frames carry CBOR (tag 9);
// the readers also take JSON (8) and the document-id CBOR tag (35), which peers may send.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "base/shared_bytes.h"
#include "base/uninit_bytes.h"

namespace zelto::multiplexer {

using Bytes = std::vector<std::uint8_t>;

// Chunks are slices of the message they belong to, so cutting a message into chunks copies nothing.
using base::SharedBytes;

// The bytes of `pieces` in order, in one buffer: nothing for none, the one piece itself, or else
// a copy of them all (counted as a receive copy).
SharedBytes joined(std::span<const SharedBytes> pieces);

// A message to send held as views laid end to end: an encoder that frames bytes it was handed
// (a stored block of a file read) puts its own few bytes around views of them, so they reach the
// stream from where they were read. Empty views are not kept.
class GatherBytes {
 public:
  GatherBytes() = default;
  // One view, the usual message.
  GatherBytes(SharedBytes whole) { push_back(std::move(whole)); }  // NOLINT(google-explicit-constructor)

  void push_back(SharedBytes piece) {
    if (piece.empty()) return;
    size_ += piece.size();
    pieces_.push_back(std::move(piece));
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const SharedBytes> pieces() const { return pieces_; }
  // As the pieces of a received message are read: the decoders take a span of views.
  operator std::span<const SharedBytes>() const { return pieces_; }  // NOLINT(google-explicit-constructor)
  // Where the last slice ended: a caller cutting the message front to back keeps one, so that
  // each slice starts from there rather than from the first piece.
  struct Cursor {
    std::size_t piece = 0;
    std::size_t start = 0;  // the offset of that piece in the message
  };
  // The `len` bytes at `off` (within the message) as views: the first into `first`, any further
  // ones appended to `rest`.
  void slice_into(std::size_t off, std::size_t len, SharedBytes& first, std::vector<SharedBytes>& rest,
                  Cursor* cursor = nullptr) const;
  friend bool operator==(const GatherBytes& a, const GatherBytes& b);

 private:
  std::vector<SharedBytes> pieces_;
  std::size_t size_ = 0;
};

enum class MessageMode : std::uint8_t { Reliable = 0, Lossy = 1 };
std::string_view message_mode_text(MessageMode m) noexcept;  // "Reliable", "Lossy"

enum class RejectionReason : std::uint8_t {
  CredentialsExpired = 0,
  CredentialsPremature = 1,
  PeerAuthenticationRevoked = 2,
  Unspecified = 3,
};
// The wire text: "e", "p", "r", "Unspecified".
std::string_view rejection_reason_wire(RejectionReason r) noexcept;
// The text shown to people: "Certificate was expired", ...
std::string_view rejection_reason_display(RejectionReason r) noexcept;
// "e", "p" and "r" name their reasons; every other text is Unspecified.
RejectionReason rejection_reason_from_wire(std::string_view text) noexcept;

struct TransportKeyAttestation {
  Bytes transport_key;
  Bytes signature;  // r then s, 32 bytes each, when valid
  bool operator==(const TransportKeyAttestation&) const = default;
};

struct HandshakeData {
  Bytes identity_data;
  std::optional<Bytes> signed_info;
  std::optional<TransportKeyAttestation> transport_key_attestation;
  // The in-band certificate as the encoded CBOR map it travels as; its own reader interprets it.
  std::optional<Bytes> in_band_certificate;
  std::uint32_t keepalive_ms = 0;
  std::optional<std::uint64_t> local_vc_gen;
  std::optional<std::uint64_t> remote_vc_gen;
  std::uint64_t new_vc_gen = 0;
  bool operator==(const HandshakeData&) const = default;
};

struct HandshakePayload {
  std::uint32_t min_version = 0;
  std::uint32_t max_version = 0;
  // The HandshakeData as CBOR, Snappy-compressed inside a TLV (tags CBOR then Snappy).
  Bytes data;

  static HandshakePayload new_from_parts(std::span<const std::uint8_t> identity_data,
                                         std::optional<Bytes> signed_info, std::uint32_t min_version,
                                         std::uint32_t max_version,
                                         std::optional<std::pair<std::uint64_t, std::uint64_t>> vc_gens,
                                         std::uint64_t new_vc_gen, std::uint32_t keepalive_ms,
                                         std::optional<TransportKeyAttestation> attestation,
                                         std::optional<Bytes> in_band_certificate);
  // Reads `data` back; the text says what was wrong. Bytes after the TLV are not looked at.
  std::expected<HandshakeData, std::string> decode_data() const;
  bool operator==(const HandshakePayload&) const = default;
};

struct Chunk {
  std::uint64_t message_index = 0;
  MessageMode mode = MessageMode::Reliable;
  std::uint32_t data_offset = 0;
  bool is_end_of_message = false;
  SharedBytes data;
  // Only on the sending side, for a chunk of a message held as several views: the views whose
  // bytes follow `data` in the chunk. Empty on every chunk read from the wire.
  std::vector<SharedBytes> data_rest{};
  // The chunk's data bytes: `data` and what follows it.
  std::size_t data_size() const {
    std::size_t n = data.size();
    for (const auto& r : data_rest) n += r.size();
    return n;
  }
  // Equal when the fields and the data bytes are, however the data is cut into views.
  friend bool operator==(const Chunk& a, const Chunk& b);
  // Index, offset and end flag; the data only as its length.
  std::string debug() const;
};

// One received byte range, both ends inclusive.
using ByteRange = std::pair<std::uint32_t, std::uint32_t>;

struct Status {
  std::uint64_t next_index = 0;
  std::map<std::uint64_t, std::vector<ByteRange>> ranges;
  bool operator==(const Status&) const = default;
  std::string debug() const;
};

struct KeepAlive {
  bool operator==(const KeepAlive&) const = default;
};
struct Link {
  Bytes bytes;
  bool operator==(const Link&) const = default;
};

// In variant order: Handshake "h", Rejection "r", Chunk "c", Status "s", KeepAlive "k", Link "l".
using PhysicalConnMessage = std::variant<HandshakePayload, RejectionReason, Chunk, Status, KeepAlive, Link>;

// ---- CBOR and JSON forms ---------------------------------------------------

Bytes encode_cbor(const PhysicalConnMessage& m);
Bytes encode_cbor(const HandshakeData& d);
Bytes encode_cbor(const Status& s);
Bytes encode_cbor(const Chunk& c);
// Exactly one message; the text names what was wrong.
std::expected<PhysicalConnMessage, std::string> decode_cbor(std::span<const std::uint8_t> in);
std::expected<HandshakeData, std::string> decode_handshake_data_cbor(std::span<const std::uint8_t> in);
std::expected<PhysicalConnMessage, std::string> decode_json(std::span<const std::uint8_t> in);
std::expected<HandshakeData, std::string> decode_handshake_data_json(std::span<const std::uint8_t> in);

// ---- The codec ------------------------------------------------------------

class Error {
 public:
  enum class Kind { IncompleteData, DecodingError, EncodingError, IoError };

  static Error incomplete_data() { return Error(Kind::IncompleteData, {}, {}); }
  static Error decoding(std::string source) { return Error(Kind::DecodingError, std::move(source), {}); }
  static Error encoding(std::string source) { return Error(Kind::EncodingError, std::move(source), {}); }
  static Error io(std::error_code ec) { return Error(Kind::IoError, {}, ec); }

  Kind kind() const { return kind_; }
  // The fixed text of the variant (the I/O error's own text for IoError).
  std::string message() const;
  // The wrapped cause (empty for IncompleteData and IoError).
  const std::string& source() const { return source_; }
  const std::error_code& io_error() const { return io_; }
  bool operator==(const Error&) const = default;

 private:
  Error(Kind k, std::string s, std::error_code ec) : kind_(k), source_(std::move(s)), io_(ec) {}
  Kind kind_;
  std::string source_;
  std::error_code io_;
};

// The largest value a frame header may announce. The protocol's own messages stay far below it
// (a chunk carries at most 32768 data bytes); a larger announcement is refused at once rather than
// buffered for, so a peer cannot make a connection hold an arbitrary amount of memory.
inline constexpr std::uint64_t kMaxFrameValue = std::uint64_t{1} << 20;

// Appends one frame (TLV header with the single type tag CBOR, then the CBOR bytes).
std::expected<void, Error> encode_to_writer(const PhysicalConnMessage& m, Bytes& out);
// The frame in a new buffer.
Bytes encode_frame(const PhysicalConnMessage& m);
// Appends the frame of `c` up to its data: followed by the data's bytes it is the chunk's frame,
// so a writer can send the data from where it already lies.
void append_chunk_frame_head(const Chunk& c, Bytes& out);

// Takes one frame off the front of `buf`. IncompleteData (buffer untouched) means more bytes are
// needed; a header announcing more than kMaxFrameValue is a DecodingError.
std::expected<PhysicalConnMessage, Error> decode(Bytes& buf);
// The same over a slice: the message and the bytes its frame occupied.
std::expected<std::pair<PhysicalConnMessage, std::size_t>, Error> decode_slice(std::span<const std::uint8_t> in);
// Chunk data at least this long is left where it was received rather than copied out.
inline constexpr std::size_t kViewedChunkData = 4096;
// The same again, `in` lying within `owner`: a chunk's data of kViewedChunkData bytes or more is a
// view into `owner` (keeping its buffer alive) instead of a copy. The result is the same as above.
std::expected<std::pair<PhysicalConnMessage, std::size_t>, Error> decode_slice(std::span<const std::uint8_t> in,
                                                                              const SharedBytes& owner);
// The bytes of the frame starting `in` (header and value), once its header is there;
// IncompleteData before that, a DecodingError for a header that decode() refuses.
std::expected<std::size_t, Error> frame_length(std::span<const std::uint8_t> in);

}  // namespace zelto::multiplexer
