/*
 * Agrees on a replication protocol with the remote and carries a unified sync session over one
 * overlay stream. negotiate_protocol works on the remote's published field alone and logs the
 * reason for each refusal, so callers need not log it again. The agreed version then fixes the
 * message encoding of DocSyncStreamSession, which translates between session messages and the byte
 * messages of the stream loop.
 */
#include "peer/overlay/doc_sync_stream.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/log.h"
#include "peer/service/replication/frame.h"
#include "sync_docs/protocol/sync_negotiation.h"

namespace zelto::peer::overlay {

namespace {
using logging::field;
namespace proto = sync_docs::protocol;
}  // namespace

std::string_view to_string(NegotiationFailure f) noexcept {
  switch (f) {
    case NegotiationFailure::Undecodable: return "Undecodable";
    case NegotiationFailure::Missing: return "Missing";
    case NegotiationFailure::NoCompatibleVersion: return "NoCompatibleVersion";
    case NegotiationFailure::IncompatibleFlags: return "IncompatibleFlags";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "?";
}

std::expected<NegotiatedProtocol, NegotiationFailure> negotiate_protocol(
    std::optional<std::span<const std::uint8_t>> remote_field, std::uint32_t local_min, std::uint32_t local_max,
    const proto::ProtocolFlags& local_flags, std::string_view direction, std::string_view remote_peer_address) {
  const auto dir = field("direction", std::string(direction));
  const auto addr = field("remote_peer_address", std::string(remote_peer_address));
  // No field at all is told apart from a field that cannot be decoded, so the caller and the log
  // can see which one happened.
  if (!remote_field) {
    ZLOG_WARN(kOverlayTarget, "remote peer did not send any protocol negotiation metadata", dir, addr);
    return std::unexpected(NegotiationFailure::Missing);
  }
  auto remote = proto::SyncNegotiation::decode(*remote_field);
  if (!remote) {
    ZLOG_WARN(kOverlayTarget, "failed to decode remote protocol negotiation metadata", dir, addr,
              field("err", remote.error().message()));
    return std::unexpected(NegotiationFailure::Undecodable);
  }
  ZLOG_DEBUG(kOverlayTarget, "received protocol negotiation metadata from remote peer", dir, addr,
             field("remote_doc_sync_negotiation",
                   fmt::format("SyncNegotiation {{ min_supported_version: {}, max_supported_version: {}, flags: [{}] }}",
                               remote->min_supported_version, remote->max_supported_version,
                               fmt::join(remote->flags, ", "))));
  // The smaller maximum, when it reaches the larger minimum and is a version this build runs.
  std::optional<proto::ProtocolVersion> version;
  // With local 3 to 5 and remote 4 to 7, low is 4 and high is 5, so 5 is tried. With local 1 to 2
  // and remote 3 to 4, low is 3 and high is 2: the ranges do not meet and version stays empty.
  const std::uint64_t low = std::max(local_min, remote->min_supported_version);
  const std::uint64_t high = std::min(local_max, remote->max_supported_version);
  if (high >= low) {
    // Only the highest shared number is tried. If it maps to no known version, the negotiation
    // fails even when a lower number in the overlap would map to one.
    if (auto v = proto::protocol_version_from_number(high)) version = *v;
  }
  // Unknown codes are logged before the verdict on the version.
  proto::ProtocolFlags remote_flags;
  // An unknown code cannot fail the negotiation by itself, as only the known flags reach the
  // compatibility check below.
  for (std::uint64_t code : remote->flags) {
    if (auto f = proto::protocol_flag_from_code(code)) {
      remote_flags.insert(*f);
    } else {
      ZLOG_DEBUG(kOverlayTarget, "encountered unknown protocol flag from remote peer", dir, addr, field("err", code));
    }
  }
  if (!version) {
    ZLOG_WARN(kOverlayTarget, "no mutually compatible protocol version with remote peer", dir, addr,
              field("local_min", std::uint64_t{local_min}), field("local_max", std::uint64_t{local_max}),
              field("remote_min", std::uint64_t{remote->min_supported_version}),
              field("remote_max", std::uint64_t{remote->max_supported_version}));
    return std::unexpected(NegotiationFailure::NoCompatibleVersion);
  }
  if (auto ok = local_flags.verify_compatibility_allowing_infection(remote_flags); !ok) {
    ZLOG_WARN(kOverlayTarget, "incompatible protocol flags with remote peer", dir, addr, field("mismatch", ok.error().message()),
              field("negotiated_flags", remote_flags.debug()), field("local_protocol_flags", local_flags.debug()));
    return std::unexpected(NegotiationFailure::IncompatibleFlags);
  }
  ZLOG_DEBUG(kOverlayTarget, "successfully negotiated protocol version", dir, addr,
             field("version", std::uint64_t{proto::number(*version)}));
  // Hands back the remote's own known flags, not their overlap with the local ones.
  return NegotiatedProtocol{*version, std::move(remote_flags)};
}

runtime::Task<bool> DocSyncStreamSession::becomes_ready() { co_return co_await session_.becomes_ready(); }

runtime::Task<std::expected<std::optional<Outgoing>, std::string>> DocSyncStreamSession::next_message(
    std::size_t max_size) {
  auto next = co_await session_.get_next_message(max_size);
  if (!next) co_return std::unexpected(next.error().message());
  if (!*next) co_return std::optional<Outgoing>();
  auto frame = encoder_.encode(std::move(**next));
  // A message that cannot be encoded is returned as an Outgoing with no bytes and an error text.
  // The outer error is kept for failures of the session itself, so the stream loop can tell the
  // two apart.
  if (!frame) co_return std::optional<Outgoing>(Outgoing{{}, frame.error().message()});
  co_return std::optional<Outgoing>(Outgoing{std::move(*frame), std::nullopt});
}

runtime::Task<std::expected<void, std::string>> DocSyncStreamSession::receive(link2::host::SharedBytes message) {
  // The message borrows from `message` and `scratch`, both alive until the session has taken it.
  std::vector<std::uint8_t> scratch;
  // An empty payload counts as undecodable too.
  auto m = service::replication::read_frame(std::span<const std::uint8_t>(*message), scratch);
  if (!m) {
    ZLOG_WARN(kOverlayTarget, "session failed to decode received message", field("error", m.error().text));
    co_return std::expected<void, std::string>{};
  }
  auto handled = co_await session_.receive_message(std::move(*m));
  // Unlike a decoding failure, an error from the session is passed on to the stream loop.
  if (!handled) co_return std::unexpected(handled.error().message());
  co_return std::expected<void, std::string>{};
}

}  // namespace zelto::peer::overlay
