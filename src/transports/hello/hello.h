// The mesh hello header: sent by both ends right after the TLS handshake. A BEV64 length prefix,
// then TLV entries (outer protocol version, protocol flags, hello announce, site id, public key),
// or in a server's refusal only the rejection reason.
#pragma once

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/peer_pubkey.h"
#include "bev64/bev64.h"
#include "runtime/task.h"
#include "tlv/envelope.h"
#include "transports/announce/announce.h"
#include "transports/model/async_io.h"

namespace zelto::transports {

// The outer protocol version this side speaks: the character '2'.
inline constexpr std::uint8_t kOuterProtocolVersion = 50;
// The outer protocol version of a peer that opens with its ASCII greeting: the character '1'.
inline constexpr std::uint8_t kGreetingOuterProtocolVersion = 49;
// The largest header body accepted, and written.
inline constexpr std::uint64_t kMaxHelloLen = 1024;

enum class HelloRejectionReason : std::uint8_t { AtCapacity = 1 };

class HelloError {
 public:
  enum class Kind {
    IncompatibleOuterProtocolVersion,
    NoIdentifierField,
    NoOuterProtocolVersion,
    NoRemoteAnnounce,
    Io,
    ExcessiveHeaderLength,
    HeaderSizeOverflow,
    Bev64,
    Tlv,
    DuplicateField,
    AnnounceParsing,
    RemoteAtCapacity,
    UnknownRejectionReason,
  };

  static HelloError incompatible_outer_protocol_version(std::optional<std::uint64_t> remote, std::uint8_t local);
  static HelloError no_identifier_field() { return HelloError(Kind::NoIdentifierField); }
  static HelloError no_outer_protocol_version() { return HelloError(Kind::NoOuterProtocolVersion); }
  static HelloError no_remote_announce() { return HelloError(Kind::NoRemoteAnnounce); }
  static HelloError io(std::error_code ec);
  static HelloError excessive_header_length(std::uint64_t len);
  static HelloError header_size_overflow(std::uint64_t actual_length, std::uint64_t available_length);
  static HelloError bev64(bev64::Error e);
  static HelloError tlv(tlv::Error e);
  static HelloError duplicate_field(std::string_view field);
  static HelloError announce_parsing(AnnounceParseError e);
  static HelloError remote_at_capacity() { return HelloError(Kind::RemoteAtCapacity); }
  static HelloError unknown_rejection_reason(std::uint64_t code);

  Kind kind() const { return kind_; }
  // IncompatibleOuterProtocolVersion: the remote version.
  const std::optional<std::uint64_t>& remote_version() const { return remote_; }
  // ExcessiveHeaderLength, HeaderSizeOverflow (actual), UnknownRejectionReason: the number.
  std::uint64_t number() const { return n1_; }
  // HeaderSizeOverflow: the bytes that were left.
  std::uint64_t available_length() const { return n2_; }
  // DuplicateField: the field's name.
  std::string_view field() const { return field_; }
  const std::error_code& io_error() const { return io_; }
  const std::optional<tlv::Error>& tlv_error() const { return tlv_; }
  const std::optional<bev64::Error>& bev64_error() const { return bev64_; }

  // The texts peers and hosts see.
  std::string message() const;
  // The variant name with its payload.
  std::string debug() const;

 private:
  explicit HelloError(Kind k) : kind_(k) {}
  Kind kind_;
  std::optional<std::uint64_t> remote_;
  std::uint8_t local_ = 0;
  std::uint64_t n1_ = 0;
  std::uint64_t n2_ = 0;
  std::string_view field_;
  std::error_code io_;
  std::optional<tlv::Error> tlv_;
  std::optional<bev64::Error> bev64_;
};

// Builds one header by chaining; each call appends one entry.
class HeaderBuilder {
 public:
  HeaderBuilder outer_protocol_version(std::uint8_t version) &&;
  // One BEV64 number per flag, in the order given.
  HeaderBuilder protocol_flags(std::span<const std::uint8_t> flags) &&;
  // The hello announce text of the data.
  HeaderBuilder local_announce(const LocalAnnounceData& data) &&;
  HeaderBuilder local_site_id(std::uint64_t site_id) &&;
  // The identity's public-key entry, written unchanged.
  HeaderBuilder local_public_key(tlv::TLV key) &&;
  HeaderBuilder rejection_reason(HelloRejectionReason reason) &&;

  // The body: every entry encoded back to back.
  std::vector<std::uint8_t> encode_body() const;
  // The length prefix and the body, refused with std::errc::message_size when the body is
  // longer than a reader accepts.
  std::expected<std::vector<std::uint8_t>, std::error_code> encode() const;
  // Writes the prefix and the body (not flushed); yields the body length. A body too long for
  // the reader is refused before anything is written.
  runtime::Task<std::expected<std::uint64_t, std::error_code>> write(AsyncIO& io) const;

 private:
  boost::container::small_vector<tlv::TLV, 8> entries_;
};

// A header as read.
struct HeaderValues {
  std::uint64_t outer_protocol_v = 0;
  // The flags this side knows (2 to 7), in the order met.
  std::vector<std::uint8_t> flags;
  // The complete public-key entry (its header and value).
  std::optional<std::vector<std::uint8_t>> remote_peer_pubkey;
  std::optional<std::uint64_t> remote_site_id;
  RemoteHelloAnnounce remote_announce;

  std::string debug() const;
};

// The reader's working record: slots filled as entries are met.
struct HeaderValuesParser {
  std::optional<std::uint64_t> outer_protocol_version;
  std::optional<std::uint64_t> remote_site_id;
  std::optional<std::vector<std::uint8_t>> remote_peer_pubkey;
  std::optional<std::vector<std::uint8_t>> protocol_flags;
  std::optional<RemoteHelloAnnounce> remote_announce;

  // Parses a complete body.
  static std::expected<HeaderValues, HelloError> parse(std::span<const std::uint8_t> body);
  // Ends parsing: the version and the announce must have been met.
  std::expected<HeaderValues, HelloError> try_into() &&;
};

// What the other end said in its hello.
struct RemoteHello {
  std::vector<std::uint8_t> protocol_flags;
  std::optional<std::uint64_t> site_id;
  RemoteHelloAnnounce announce;
  base::PeerPubkey peer_key;
};

// Writes the normal header (version 50, flags, announce, site id, public key) and flushes.
runtime::Task<std::expected<void, HelloError>> write_hello_message(AsyncIO& io, tlv::TLV public_key_tlv,
                                                                   std::span<const std::uint8_t> protocol_flags,
                                                                   const LocalAnnounceData& announce_data,
                                                                   std::uint64_t site_id);

// Reads one header from the stream.
runtime::Task<std::expected<RemoteHello, HelloError>> read_hello_message(AsyncIO& io);
// Reads the header at the front of one message's bytes (a transport of whole messages carries
// the hello as one); what follows it is ignored.
runtime::Task<std::expected<RemoteHello, HelloError>> read_hello_message_from(std::span<const std::uint8_t> bytes);

}  // namespace zelto::transports
