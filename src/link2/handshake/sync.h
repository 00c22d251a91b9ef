// The field sync of an overlay link as a message exchange, without QUIC: each side is fed the
// control-stream frames it receives and hands back the frames to write. The connection stages
// wrap these cores; tests drive a client and a server against each other directly.
//
//   client                              server
//   Hello (hashes of what it holds)  ->
//                                    <- Ihu (unknown, requested, updated kinds)
//                                    <- FieldUpdate per updated kind
//   FieldUpdate per requested kind   ->
//   both: check the peer's certified hashes over what they now hold
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/peer_pubkey.h"
#include "link2/handshake/fields.h"
#include "link2/handshake/messages.h"

namespace zelto::link2::handshake {

// Stage names as they appear in errors and logs.
inline constexpr std::string_view kLinkHandshakeStage =
    "zelto_link2::connection::stages::handshake::link_handshake::LinkHandshake";
inline constexpr std::string_view kClientFieldSync1 =
    "zelto_link2::connection::stages::handshake::client_handshake::ClientFieldSync1";
inline constexpr std::string_view kClientFieldSync2 =
    "zelto_link2::connection::stages::handshake::client_handshake::ClientFieldSync2";
inline constexpr std::string_view kClientFieldSync3 =
    "zelto_link2::connection::stages::handshake::client_handshake::ClientFieldSync3";
inline constexpr std::string_view kServerFieldSync1 =
    "zelto_link2::connection::stages::handshake::server_handshake::ServerFieldSync1";
inline constexpr std::string_view kServerFieldSync2 =
    "zelto_link2::connection::stages::handshake::server_handshake::ServerFieldSync2";
// Where a peer certificate that does not parse is reported.
inline constexpr std::string_view kTlsHandshakeStage = "TLS Handshake";

// The highest send priority: the control stream goes before every data stream.
inline constexpr std::int32_t kControlStreamPriority = 2147483647;

// A frame as the control stream carries it: type byte and payload.
struct RawFrame {
  std::uint8_t ty = 0;
  std::vector<std::uint8_t> payload;
  friend bool operator==(const RawFrame&, const RawFrame&) = default;
};

// A frame to write. A failed write of a `checked` frame ends the link as unwritable; the
// server's own field updates are written unchecked.
struct Outgoing {
  RawFrame frame;
  bool checked = true;
};

// What ends a field sync; the stages turn it into the link's connection error.
struct SyncError {
  enum class Kind : std::uint8_t {
    AuthenticationFailed,
    UnknownType,     // a mandatory frame type the step does not take
    InvalidMessage,  // a payload that does not decode
  };
  Kind kind = Kind::AuthenticationFailed;
  std::string_view stage;
  RawFrame frame;  // the offending frame, for the two decode kinds

  static SyncError auth(std::string_view stage) { return {Kind::AuthenticationFailed, stage, {}}; }
  friend bool operator==(const SyncError&, const SyncError&) = default;
};

// Frame outcomes the link metrics count.
struct TlvCounts {
  std::uint64_t decode_invalid = 0;
  std::uint64_t unknown_type_fatal = 0;
  std::uint64_t unknown_type_optional = 0;
  friend bool operator==(const TlvCounts&, const TlvCounts&) = default;
};

// The peer's own certificate (DER) and key, as the TLS session reports them.
struct PeerCertificate {
  std::vector<std::uint8_t> der;
  base::PeerPubkey key;
};

// An overlay peer may only speak from the overlay address of its own key: anything else would let
// one certificate holder take the streams meant for another peer.
bool claims_own_address(const base::PeerPubkey& key, const std::array<std::uint8_t, 16>& claimed);

// The Hello a client sends, entry by entry.
class HelloBuilder {
 public:
  // The first entry covers the server's certified user id and identity service metadata; nothing
  // when the server's certificate certifies no such pair.
  static std::optional<HelloBuilder> create(std::span<const std::uint8_t> own_salt, const CertificateHashes& server,
                                            const LinkFields& remote);
  HelloBuilder& permissions(const FieldValue& own) { return single(FieldKind::Permissions, own); }
  HelloBuilder& zelto_metadata(const FieldValue& own) { return single(FieldKind::ZeltoMetadata, own); }
  HelloBuilder& peer_metadata(const FieldValue& own) { return single(FieldKind::PeerMetadata, own); }
  Hello build() && { return Hello{std::move(entries_)}; }

 private:
  HelloBuilder(std::span<const std::uint8_t> own_salt, const LinkFields& remote)
      : own_salt_(own_salt.begin(), own_salt.end()), remote_(&remote) {}
  HelloBuilder& single(FieldKind kind, const FieldValue& own);
  std::vector<HelloEntry> entries_;
  std::vector<std::uint8_t> own_salt_;
  const LinkFields* remote_;
};

enum class SyncProgress : std::uint8_t { Continue, Done };

class ClientFieldSync {
 public:
  enum class Step : std::uint8_t { AwaitingConnected, AwaitingIhu, AwaitingUpdates, Done };

  // `own_salt` is the hash salt of this side's own link certificate.
  ClientFieldSync(base::PeerPubkey expected_peer, std::optional<std::vector<std::uint8_t>> own_salt)
      : expected_peer_(std::move(expected_peer)), own_salt_(std::move(own_salt)) {}

  // The connection is secured: checks the server's certificate and key and gives the Hello's
  // payload, to be written as the control stream's first frame.
  std::expected<std::vector<std::uint8_t>, SyncError> on_connected(const std::optional<PeerCertificate>& server,
                                                                   const LinkFields& local, const LinkFields& remote);
  // One frame read from the control stream. Frames to write are appended to `out`.
  std::expected<SyncProgress, SyncError> on_frame(const RawFrame& frame, const LinkFields& local, LinkFields& remote,
                                                  std::vector<Outgoing>& out);

  Step step() const { return step_; }
  // The stage the next frame is handled in.
  std::string_view stage() const;
  const base::PeerPubkey& peer_key() const { return expected_peer_; }
  const std::vector<std::uint8_t>& requested_updates() const { return requested_updates_; }
  const TlvCounts& counts() const { return counts_; }

 private:
  std::expected<SyncProgress, SyncError> finish_if_complete(const LinkFields& remote);

  base::PeerPubkey expected_peer_;
  std::optional<std::vector<std::uint8_t>> own_salt_;
  Step step_ = Step::AwaitingConnected;
  CertificateHashes server_hashes_;
  std::vector<std::uint8_t> requested_updates_;
  TlvCounts counts_;
};

class ServerFieldSync {
 public:
  enum class Step : std::uint8_t { AwaitingHello, AwaitingUpdates, Done };
  using CertificateSource = std::function<std::optional<PeerCertificate>()>;

  // `peer_certificate` is asked once, when the Hello arrives. `claimed_address` is the overlay
  // address the client's packets came from; when given it must belong to the client's key.
  ServerFieldSync(CertificateSource peer_certificate, std::optional<std::array<std::uint8_t, 16>> claimed_address)
      : peer_certificate_(std::move(peer_certificate)), claimed_address_(claimed_address) {}

  std::expected<SyncProgress, SyncError> on_frame(const RawFrame& frame, LinkFields& local, LinkFields& remote,
                                                  std::vector<Outgoing>& out);

  Step step() const { return step_; }
  std::string_view stage() const;
  // The client's key, once its Hello has been handled.
  const base::PeerPubkey& peer_key() const { return client_key_; }
  const std::vector<std::uint8_t>& requested_updates() const { return requested_updates_; }
  const TlvCounts& counts() const { return counts_; }

 private:
  std::expected<SyncProgress, SyncError> on_hello(const Hello& hello, LinkFields& local, LinkFields& remote,
                                                  std::vector<Outgoing>& out);
  std::expected<SyncProgress, SyncError> finish_if_complete(const LinkFields& remote);

  CertificateSource peer_certificate_;
  std::optional<std::array<std::uint8_t, 16>> claimed_address_;
  Step step_ = Step::AwaitingHello;
  CertificateHashes client_hashes_;
  base::PeerPubkey client_key_;
  std::vector<std::uint8_t> requested_updates_;
  TlvCounts counts_;
};

// Stores a received field value in the remote set: known kinds replace the slot's value and are
// confirmed; any other kind is logged and dropped.
void apply_field_update(const FieldUpdate& update, LinkFields& remote);

// Why a link-local connection's peer may not speak from `remote_ip` now, or nothing when it may.
// `intended` is the remote address the connection was made for, when there is one.
std::optional<std::string_view> implicit_migration_refusal(bool is_server,
                                                           const std::optional<std::array<std::uint8_t, 16>>& intended,
                                                           const std::array<std::uint8_t, 16>& remote_ip);

}  // namespace zelto::link2::handshake
