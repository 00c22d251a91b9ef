#pragma once
// Document replication on one overlay stream ("__zelto_docsync"): the protocol both peers can run,
// read from the negotiation field each publishes in its link metadata, and the unified sync session
// carried on the stream, one encoded replication message per data-stream message.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "peer/overlay/stream_loop.h"
#include "peer/service/message/encoder.h"
#include "peer/service/session/unified_session.h"
#include "sync_docs/protocol/version.h"

namespace zelto::peer::overlay {

struct NegotiatedProtocol {
  sync_docs::protocol::ProtocolVersion version;
  // The remote's known flags in the order received; unknown codes are logged and left out.
  sync_docs::protocol::ProtocolFlags remote_flags;
};

enum class NegotiationFailure : std::uint8_t { Undecodable, Missing, NoCompatibleVersion, IncompatibleFlags };
std::string_view to_string(NegotiationFailure f) noexcept;

// `remote_field`: the value under key 2 of the remote's metadata block, absent when it has none.
// Every event it logs names the stream's direction and the remote's overlay address.
std::expected<NegotiatedProtocol, NegotiationFailure> negotiate_protocol(
    std::optional<std::span<const std::uint8_t>> remote_field, std::uint32_t local_min, std::uint32_t local_max,
    const sync_docs::protocol::ProtocolFlags& local_flags, std::string_view direction,
    std::string_view remote_peer_address);

// The unified sync session as the stream loop drives it. A received message that does not decode
// is dropped and the session goes on.
class DocSyncStreamSession final : public StreamSession {
 public:
  DocSyncStreamSession(service::session::UnifiedSyncSession& session, sync_docs::protocol::ProtocolVersion version)
      : session_(session), encoder_(service::message::message_version_for(version)) {}

  runtime::Task<bool> becomes_ready() override;
  runtime::Task<std::expected<std::optional<Outgoing>, std::string>> next_message(std::size_t max_size) override;
  runtime::Task<std::expected<void, std::string>> receive(link2::host::SharedBytes message) override;

 private:
  service::session::UnifiedSyncSession& session_;
  service::message::Encoder encoder_;
};

}  // namespace zelto::peer::overlay
