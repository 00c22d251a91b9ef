// Revocations as they travel between peers: the entry an authority signs, its signed form, the
// three messages of the exchange and their CBOR encoding, and the check every entry passes before
// it is stored or trusted.
//
// Messages are bare CBOR maps with text keys: "msg_version" ("v1") and "type" ("n", "g", "d";
// any other text reads as Unknown so that newer kinds do not break older peers), then the fields
// of the kind. The signed payload is itself a CBOR map with one-letter keys; this side only ever
// reads one, it never writes one.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "auth/keys/peer_key.h"
#include "auth/manual_identity/manual_identity.h"
#include "base/peer_pubkey.h"

namespace zelto::auth::revocation {

// An instant in UTC to the nanosecond; ordered chronologically.
using DateTime = manual_identity::UtcDateTime;

// The signing domain of revocation entries, the same on the issuing side.
inline constexpr keys::SignaturePurpose kRevocationPurpose = keys::SignaturePurpose::Revocation;

// RFC 3339 text in UTC with the offset "+00:00" and a fraction only when there is one (3, 6 or 9
// digits, the fewest that keep it exact).
std::string format_date_time(const DateTime& t);

// The signed record: which credentials are revoked (a ZQL filter over a peer's identity
// context), why and when. `gp_commit_id` orders entries for the exchange; 0 when absent.
struct RevocationEntry {
  std::string revocation_id;
  std::string filter;
  std::string reason;
  DateTime created_at;
  std::uint64_t gp_commit_id = 0;
  friend bool operator==(const RevocationEntry&, const RevocationEntry&) = default;
};

// One RevocationEntry as the payload's whole bytes, or the reader's message.
std::expected<RevocationEntry, std::string> decode_entry_payload(std::span<const std::uint8_t> payload);

class RevocationSignatureError {
 public:
  enum class Kind : std::uint8_t { InvalidVerifyingKey, InvalidSignature, UntrustedKey, PayloadDecode };
  explicit RevocationSignatureError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const noexcept { return kind_; }
  // "Invalid verifying key in revocation entry", "Revocation signature is invalid", "Revocation is
  // signed by an untrusted key", "Failed to serialize revocation payload: " + the reader's message.
  std::string message() const;
  friend bool operator==(const RevocationSignatureError&, const RevocationSignatureError&) = default;

 private:
  Kind kind_;
  std::string detail_;
};

// An entry with the authority's signature: `payload` holds the encoded RevocationEntry, and those
// exact bytes are signed; the signature is 64 bytes, r then s.
struct SignedRevocationEntry {
  std::vector<std::uint8_t> payload;
  std::vector<std::uint8_t> signature;
  base::PeerPubkey verifying_key;

  // The decoded entry once the key is one of `trusted_ca_keys` (compared as compressed points)
  // and the signature holds. The key is looked at first, so an entry from an untrusted signer is
  // reported as untrusted whatever else is wrong with it.
  std::expected<RevocationEntry, RevocationSignatureError> verify(
      std::span<const keys::RemotePeerKey> trusted_ca_keys) const;
  friend bool operator==(const SignedRevocationEntry&, const SignedRevocationEntry&) = default;
};

struct VersionNotification {
  std::uint64_t max_gp_commit_id = 0;
  friend bool operator==(const VersionNotification&, const VersionNotification&) = default;
};
struct GetDiff {
  std::uint64_t since_gp_commit_id = 0;
  friend bool operator==(const GetDiff&, const GetDiff&) = default;
};
struct Diff {
  std::vector<SignedRevocationEntry> entries;
  std::uint64_t max_gp_commit_id = 0;
  bool has_more = false;
  friend bool operator==(const Diff&, const Diff&) = default;
};
struct UnknownMessage {
  friend bool operator==(const UnknownMessage&, const UnknownMessage&) = default;
};

using RevocationMessageV1 = std::variant<VersionNotification, GetDiff, Diff, UnknownMessage>;

// "VersionNotification", "GetDiff", "Diff", "Unknown".
std::string_view kind_name(const RevocationMessageV1& m);

struct DecoderError {
  std::string message;
  // "Deserialization failed: " + the reader's message.
  std::string display() const { return "Deserialization failed: " + message; }
};

struct Encoder {
  // The message inside its version-1 envelope, or the writer's message.
  std::expected<std::vector<std::uint8_t>, std::string> encode_to_vec(const RevocationMessageV1& message) const;
};

struct Decoder {
  // Exactly one message from the whole buffer.
  std::expected<RevocationMessageV1, DecoderError> decode_bytes(std::span<const std::uint8_t> bytes) const;
};

}  // namespace zelto::auth::revocation
