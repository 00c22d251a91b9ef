/*
 * Runs both ends of the field sync as state machines that touch no stream: a frame goes in through
 * on_frame() and the answers are appended to `out`. The client must call on_connected() first,
 * which checks the server's certificate and yields the Hello; the server does its matching check
 * when that Hello arrives. Both work on two field sets owned by the caller, `local` and `remote`,
 * whose slot states decide which kinds are requested and which are sent. Each side then strikes
 * arriving updates off a list of awaited kinds, and once it is empty compares `remote` with the
 * hashes in the peer's certificate.
 */
#include "link2/handshake/sync.h"

#include <algorithm>

#include "auth/link/parse.h"
#include "auth/link/peer_address.h"
#include "logging/log.h"

namespace zelto::link2::handshake {

namespace {

constexpr std::string_view kTarget = "zelto::link2::handshake";

// Serves both as the key for finding the pair's hash in a certificate and as the sequence hashed
// over the held values, so the two can be compared. Built on the first call and shared afterwards.
const FieldSequence& identity_sequence() {
  static const FieldSequence seq = FieldSequence::of({FieldKind::UserId, FieldKind::IdentityServiceMetadata});
  return seq;
}

// Gives type and size only; the payload stays out of the log.
std::string frame_text(const RawFrame& f) {
  std::string out = "type " + std::to_string(f.ty) + ", " + std::to_string(f.payload.size()) + " bytes";
  return out;
}

// A type the step does not take: optional ones (high bit) are skipped, mandatory ones end the sync.
std::expected<SyncProgress, SyncError> unknown_type(const RawFrame& frame, std::string_view stage, TlvCounts& counts,
                                                    logging::Level skip_level) {
  // Example: 0x85 has the high bit and is skipped with Continue, 0x05 lacks it and ends the sync.
  // `skip_level` affects only how the skipped frame is logged.
  if (frame.ty & 0x80) {
    ++counts.unknown_type_optional;
    ZLOG_EVENT(skip_level, kTarget, "Error while decoding control stream message",
               logging::field("error", "Message of unknown type " + frame_text(frame)));
    return SyncProgress::Continue;
  }
  ++counts.unknown_type_fatal;
  return std::unexpected(SyncError{SyncError::Kind::UnknownType, stage, frame});
}

std::unexpected<SyncError> invalid(const RawFrame& frame, std::string_view stage, TlvCounts& counts) {
  ++counts.decode_invalid;
  return std::unexpected(SyncError{SyncError::Kind::InvalidMessage, stage, frame});
}

// Takes one awaited kind off the list: the last element fills its place.
void take_awaited(std::vector<std::uint8_t>& awaited, std::uint8_t kind) {
  // Only one occurrence goes, so a kind listed twice needs two updates. Order is not kept: taking
  // 0 from {0, 3, 1} leaves {1, 3}. A kind that is not listed changes nothing.
  auto it = std::ranges::find(awaited, kind);
  if (it == awaited.end()) return;
  *it = awaited.back();
  awaited.pop_back();
}

struct ParsedPeer {
  base::PeerPubkey key;
  CertificateHashes hashes;
};

// Steps shared by both ends: the peer's certificate must be there, parse as a link certificate and
// carry a hash salt.
std::expected<ParsedPeer, SyncError> parse_peer(const std::optional<PeerCertificate>& peer, std::string_view stage) {
  // A missing certificate and a missing salt are reported under the caller's stage, but a
  // certificate that does not parse is reported under the TLS stage, whichever side is asking.
  if (!peer) return std::unexpected(SyncError::auth(stage));
  auto cert = auth::link::ZsoqCertificate::parse(peer->der);
  if (!cert) return std::unexpected(SyncError::auth(kTlsHandshakeStage));
  auto hashes = CertificateHashes::from_cert(*cert);
  if (!hashes) return std::unexpected(SyncError::auth(stage));
  return ParsedPeer{peer->key, std::move(*hashes)};
}

void compare_into(const FieldSequence& seq, const FieldHash& claimed, LinkFields& fields,
                  std::span<const std::uint8_t> salt) {
  // One hash covers the whole sequence, so its kinds share one verdict: if only the user id
  // differs, the identity metadata in the same entry counts as differing too. The salt must be the
  // one the claimed hash was made with.
  bool matched = FieldHash::hash(seq, fields, salt) == claimed;
  for (std::uint8_t k : seq.kinds()) fields.slot(static_cast<FieldKind>(k)).compared(matched);
}

std::vector<std::uint8_t> stale_kinds(const LinkFields& fields) {
  std::vector<std::uint8_t> out;
  // The result follows kSlotOrder, which is not numeric: a first contact gives 0, 3, 1. The Ihu
  // lists and the update frames inherit this order.
  for (FieldKind k : kSlotOrder) {
    if (fields.slot(k).state == FieldState::Stale) out.push_back(static_cast<std::uint8_t>(k));
  }
  return out;
}

RawFrame update_frame(std::uint8_t kind, const LinkFields& local) {
  FieldUpdate u;
  u.field_key = kind;
  // The slot is dereferenced without a check, so `kind` must be a known one. The client filters
  // the server's requests first; the server passes kinds that came from stale_kinds().
  auto v = local.slot(kind)->value.bytes();
  u.value.assign(v.begin(), v.end());
  RawFrame f{kFieldUpdateType, {}};
  u.encode(f.payload);
  return f;
}

}  // namespace

bool claims_own_address(const base::PeerPubkey& key, const std::array<std::uint8_t, 16>& claimed) {
  return auth::link::PeerAddress::from(key).octets() == claimed;
}

void apply_field_update(const FieldUpdate& update, LinkFields& remote) {
  // The value is stored without being compared with any hash here; that waits for
  // finish_if_complete(). An unknown kind is no error, so it does not end the sync.
  if (!remote.apply_update(update.field_key, FieldValue(update.value))) {
    ZLOG_DEBUG(kTarget, "Update received for unknown field",
               logging::field("update", "field " + std::to_string(update.field_key) + ", " +
                                            std::to_string(update.value.size()) + " bytes"));
  }
}

std::optional<HelloBuilder> HelloBuilder::create(std::span<const std::uint8_t> own_salt,
                                                 const CertificateHashes& server, const LinkFields& remote) {
  const FieldHash* certified = server.find(identity_sequence());
  if (certified == nullptr) return std::nullopt;
  // The builder copies the salt but keeps a pointer to `remote`, which must therefore outlive it.
  HelloBuilder b(own_salt, remote);
  // Hashed with the server's salt, because the certified hash it is compared with was made with
  // that one; single() uses the client's own salt instead.
  FieldHash held = FieldHash::hash(identity_sequence(), remote, server.salt);
  // No own hash is sent for this pair: the server then falls back on the hash in the client's
  // certificate.
  HelloEntry entry{identity_sequence(), std::nullopt, std::nullopt};
  // Holding exactly the certified values, the client has nothing to learn.
  if (held != *certified) entry.known_hash = held;
  b.entries_.push_back(std::move(entry));
  return b;
}

HelloBuilder& HelloBuilder::single(FieldKind kind, const FieldValue& own) {
  FieldSequence seq = FieldSequence::of({kind});
  // The own value goes into a scratch set because hashing works on a whole LinkFields; the
  // sequence picks out this one kind.
  LinkFields mine;
  mine.slot(kind).value = own;
  HelloEntry entry{seq, FieldHash::hash(seq, mine, own_salt_), std::nullopt};
  FieldState state = remote_->slot(kind).state;
  // A known hash invites the server to send its value if it differs. For a confirmed or untracked
  // slot it is left out, so the server does not compare its own field and this entry causes no
  // update.
  if (state == FieldState::Assumed || state == FieldState::Stale) {
    entry.known_hash = FieldHash::hash(seq, *remote_, own_salt_);
  }
  entries_.push_back(std::move(entry));
  return *this;
}

std::string_view ClientFieldSync::stage() const {
  switch (step_) {
    case Step::AwaitingConnected: return kClientFieldSync1;
    case Step::AwaitingIhu: return kClientFieldSync2;
    case Step::AwaitingUpdates:
    case Step::Done: return kClientFieldSync3;
  }
  return kClientFieldSync1;
}

std::expected<std::vector<std::uint8_t>, SyncError> ClientFieldSync::on_connected(
    const std::optional<PeerCertificate>& server, const LinkFields& local, const LinkFields& remote) {
  // A second call is refused. The step and the stored hashes change only at the very end, so a
  // failed call leaves the client still awaiting the connection.
  if (step_ != Step::AwaitingConnected) return std::unexpected(SyncError::auth(kClientFieldSync1));
  auto peer = parse_peer(server, kClientFieldSync1);
  if (!peer) return std::unexpected(peer.error());
  // A valid certificate is not enough: it has to belong to the peer that was dialled.
  if (peer->key != expected_peer_) {
    ZLOG_ERROR(kTarget, "Peer public key doesn't match", logging::field("peer_pubkey", peer->key.to_string()),
               logging::field("expected_peer", expected_peer_.to_string()));
    return std::unexpected(SyncError::auth(kClientFieldSync1));
  }
  if (!own_salt_) {
    ZLOG_ERROR(kTarget,
               "Couldn't find the local certificate's hash salt. This indicates an invalid ZSOQ certificate, and will "
               "prevent this peer from connecting to others.");
    return std::unexpected(SyncError::auth(kClientFieldSync1));
  }
  auto builder = HelloBuilder::create(*own_salt_, peer->hashes, remote);
  if (!builder) return std::unexpected(SyncError::auth(kClientFieldSync1));
  builder->permissions(local.value(FieldKind::Permissions))
      .zelto_metadata(local.value(FieldKind::ZeltoMetadata))
      .peer_metadata(local.value(FieldKind::PeerMetadata));
  std::vector<std::uint8_t> payload;
  std::move(*builder).build().encode(payload);
  // Kept for the final check. They are moved only now because the builder had to read them above.
  server_hashes_ = std::move(peer->hashes);
  step_ = Step::AwaitingIhu;
  return payload;
}

std::expected<SyncProgress, SyncError> ClientFieldSync::finish_if_complete(const LinkFields& remote) {
  // Also called right after the Ihu, so a sync with nothing announced ends there. A failed check
  // leaves the step unchanged.
  if (!requested_updates_.empty()) return SyncProgress::Continue;
  if (!server_hashes_.verify(remote)) return std::unexpected(SyncError::auth(kClientFieldSync3));
  step_ = Step::Done;
  return SyncProgress::Done;
}

std::expected<SyncProgress, SyncError> ClientFieldSync::on_frame(const RawFrame& frame, const LinkFields& local,
                                                                 LinkFields& remote, std::vector<Outgoing>& out) {
  switch (step_) {
    // Refused directly rather than through unknown_type(), so such a frame is not counted, even
    // when its type has the high bit.
    case Step::AwaitingConnected:
    case Step::Done:
      // Nothing is read before the control stream exists or after the sync ended.
      return std::unexpected(SyncError{SyncError::Kind::UnknownType, stage(), frame});
    case Step::AwaitingIhu: {
      // An update ahead of the Ihu is stored, but it is not credited: if the Ihu then lists the
      // kind, another update is awaited.
      if (frame.ty == kFieldUpdateType) {
        auto u = FieldUpdate::decode(frame.payload);
        if (!u) return invalid(frame, kClientFieldSync2, counts_);
        apply_field_update(*u, remote);
        return SyncProgress::Continue;
      }
      if (frame.ty != kIhuType) return unknown_type(frame, kClientFieldSync2, counts_, logging::Level::Error);
      auto ihu = Ihu::decode(frame.payload);
      if (!ihu) return invalid(frame, kClientFieldSync2, counts_);
      for (std::uint8_t kind : ihu->requested_fields) {
        // update_frame() needs an existing slot, so unknown kinds are passed over. The rest are
        // answered in the order asked.
        if (!is_known_kind(kind)) continue;
        out.push_back(Outgoing{update_frame(kind, local), true});
      }
      requested_updates_ = ihu->updated_fields;
      // Must precede finish_if_complete(), which may set Done; the other way round, Done would be
      // overwritten.
      step_ = Step::AwaitingUpdates;
      return finish_if_complete(remote);
    }
    case Step::AwaitingUpdates: {
      if (frame.ty != kFieldUpdateType) return unknown_type(frame, kClientFieldSync3, counts_, logging::Level::Debug);
      auto u = FieldUpdate::decode(frame.payload);
      if (!u) return invalid(frame, kClientFieldSync3, counts_);
      // Struck off before it is applied and whether or not the kind is known, so an announced kind
      // this side has no slot for still clears the list.
      take_awaited(requested_updates_, u->field_key);
      apply_field_update(*u, remote);
      return finish_if_complete(remote);
    }
  }
  return SyncProgress::Continue;
}

std::string_view ServerFieldSync::stage() const {
  return step_ == Step::AwaitingHello ? kServerFieldSync1 : kServerFieldSync2;
}

std::expected<SyncProgress, SyncError> ServerFieldSync::finish_if_complete(const LinkFields& remote) {
  if (!requested_updates_.empty()) return SyncProgress::Continue;
  if (!client_hashes_.verify(remote)) return std::unexpected(SyncError::auth(kServerFieldSync2));
  step_ = Step::Done;
  return SyncProgress::Done;
}

std::expected<SyncProgress, SyncError> ServerFieldSync::on_hello(const Hello& hello, LinkFields& local,
                                                                 LinkFields& remote, std::vector<Outgoing>& out) {
  // Without a certificate source the peer counts as having no certificate, which fails
  // authentication.
  auto peer = parse_peer(peer_certificate_ ? peer_certificate_() : std::nullopt, kServerFieldSync1);
  if (!peer) return std::unexpected(peer.error());
  // Checked before any field is compared or any answer queued, so a client with a foreign address
  // gets no Ihu.
  if (claimed_address_ && !claims_own_address(peer->key, *claimed_address_)) {
    ZLOG_WARN(kTarget, "Peer claimed an overlay address that is not its own",
              logging::field("peer", peer->key.to_string()),
              logging::field("claimed", boost::asio::ip::address_v6(*claimed_address_).to_string()));
    return std::unexpected(SyncError::auth(kServerFieldSync1));
  }
  // Refers into `peer->hashes`, which is why the hashes are moved away only after the last
  // comparison.
  const std::vector<std::uint8_t>& salt = peer->hashes.salt;
  std::vector<std::uint8_t> unknown;
  for (const HelloEntry& entry : hello.entries) {
    auto names_unknown = entry.sequence.filter();
    // One unknown kind drops the whole entry: for a sequence of 1 and 6, only 6 is reported and
    // kind 1 is not compared.
    if (!names_unknown.empty()) {
      unknown.insert(unknown.end(), names_unknown.begin(), names_unknown.end());
      continue;
    }
    std::optional<FieldHash> claimed = entry.own_hash;
    if (!claimed) {
      if (const FieldHash* certified = peer->hashes.find(entry.sequence)) claimed = *certified;
    }
    if (!claimed) {
      ZLOG_WARN(kTarget, "Received a field sync request for known fields, but with no remote hash provided.");
      return std::unexpected(SyncError::auth(kServerFieldSync1));
    }
    // The two comparisons run in opposite directions: the first shows what the server lacks of the
    // client's fields, the second what the client lacks of the server's.
    compare_into(entry.sequence, *claimed, remote, salt);
    if (entry.known_hash) compare_into(entry.sequence, *entry.known_hash, local, salt);
  }
  // The client does not read the unknown kinds; a list that cannot be counted in one byte is cut.
  if (unknown.size() > 255) unknown.resize(255);
  Ihu ihu{std::move(unknown), stale_kinds(remote), stale_kinds(local)};
  RawFrame ihu_frame{kIhuType, {}};
  ihu.encode(ihu_frame.payload);
  // The Ihu has to go first. A client takes updates that arrive before it, but would afterwards
  // still wait for every kind it lists.
  out.push_back(Outgoing{std::move(ihu_frame), true});
  for (std::uint8_t kind : ihu.updated_fields) out.push_back(Outgoing{update_frame(kind, local), false});
  client_hashes_ = std::move(peer->hashes);
  client_key_ = std::move(peer->key);
  requested_updates_ = std::move(ihu.requested_fields);
  step_ = Step::AwaitingUpdates;
  return finish_if_complete(remote);
}

std::expected<SyncProgress, SyncError> ServerFieldSync::on_frame(const RawFrame& frame, LinkFields& local,
                                                                 LinkFields& remote, std::vector<Outgoing>& out) {
  switch (step_) {
    case Step::AwaitingHello: {
      // An update before the Hello confirms its slot, so a differing hash in the Hello no longer
      // makes the server ask for that kind.
      if (frame.ty == kFieldUpdateType) {
        auto u = FieldUpdate::decode(frame.payload);
        if (!u) return invalid(frame, kServerFieldSync1, counts_);
        apply_field_update(*u, remote);
        return SyncProgress::Continue;
      }
      if (frame.ty != kHelloType) return unknown_type(frame, kServerFieldSync1, counts_, logging::Level::Debug);
      auto hello = Hello::decode(frame.payload);
      if (!hello) return invalid(frame, kServerFieldSync1, counts_);
      return on_hello(*hello, local, remote, out);
    }
    case Step::AwaitingUpdates: {
      if (frame.ty != kFieldUpdateType) return unknown_type(frame, kServerFieldSync2, counts_, logging::Level::Debug);
      auto u = FieldUpdate::decode(frame.payload);
      if (!u) return invalid(frame, kServerFieldSync2, counts_);
      take_awaited(requested_updates_, u->field_key);
      apply_field_update(*u, remote);
      return finish_if_complete(remote);
    }
    case Step::Done: return std::unexpected(SyncError{SyncError::Kind::UnknownType, stage(), frame});
  }
  return SyncProgress::Continue;
}

std::optional<std::string_view> implicit_migration_refusal(bool is_server,
                                                           const std::optional<std::array<std::uint8_t, 16>>& intended,
                                                           const std::array<std::uint8_t, 16>& remote_ip) {
  // An unchanged address passes for both roles, and so does any address when none was intended.
  if (!intended || *intended == remote_ip) return std::nullopt;
  if (is_server) return "servers never allow migration";
  // A client's peer may move only to an address whose first two bytes are exactly FE 80.
  if (remote_ip[0] != 0xFE || remote_ip[1] != 0x80) return "remote claimed a non link-local IP";
  return std::nullopt;
}

}  // namespace zelto::link2::handshake
