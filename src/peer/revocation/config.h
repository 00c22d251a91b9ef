// What the revocation service, its peer tasks and the check of live connections share: the role
// the service runs in, the configuration cloned into every task, the commands of the service task
// and the service's counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "auth/keys/peer_key.h"
#include "auth/revocation/protocol.h"
#include "base/peer_pubkey.h"
#include "channels/repo.h"
#include "configuration/store.h"
#include "metrics/handles.h"
#include "metrics/metadata.h"
#include "runtime/channel.h"
#include "time/instant.h"
#include "utils/task_executor.h"

namespace zelto::peer::revocation {

inline constexpr std::string_view kRevocationTarget = "zelto_peer::revocation::service";

// A device runs the service as a Lume Peer, which asks for revocations; the server side as a Grom
// Peer, which only answers.
enum class RevocationRole : std::uint8_t { GromPeer = 0, LumePeer = 1 };
std::string_view role_name(RevocationRole role) noexcept;

// The keys that may sign revocation entries: the identity's in-band verifying keys.
using TrustedKeys = std::shared_ptr<const runtime::watch::Receiver<std::vector<auth::keys::RemotePeerKey>>>;

// The period of a Lume Peer's GetDiff timer. A period of zero (or less) would never move the timer
// on, so the loop that catches it up with the clock would never end: it stands for the default.
class GetDiffInterval {
 public:
  static constexpr time::Duration kDefault = std::chrono::seconds(600);

  constexpr GetDiffInterval() noexcept = default;
  // Implicit, so that a configuration is written with a plain duration.
  template <class Rep, class Period>
  constexpr GetDiffInterval(std::chrono::duration<Rep, Period> period) noexcept  // NOLINT(google-explicit-constructor)
      : value_(positive_or_default(std::chrono::duration_cast<time::Duration>(period))) {}

  constexpr time::Duration get() const noexcept { return value_; }
  friend constexpr bool operator==(const GetDiffInterval&, const GetDiffInterval&) = default;

 private:
  static constexpr time::Duration positive_or_default(time::Duration d) noexcept {
    return d > time::Duration::zero() ? d : kDefault;
  }
  time::Duration value_ = kDefault;
};

struct RevocationServiceConfig {
  utils::TaskExecutor executor;
  std::string app_id;
  // The local peer's key: of two revocation channels to one peer, the one opened by the side
  // with the smaller key is the one both sides keep.
  base::PeerPubkey local_peer;
  GetDiffInterval periodic_getdiff_interval{};
  // Held weakly: the repository holds the service's registration.
  std::weak_ptr<channels::ChannelRepo> channel_repo;
  TrustedKeys trusted_keys{};
  std::optional<configuration::ParameterStore> params{};
  // Entries per Diff message; 0 acts as 1.
  std::uint32_t query_limit = 1000;
  RevocationRole role = RevocationRole::LumePeer;

  std::vector<auth::keys::RemotePeerKey> trusted_keys_now() const;
};

struct ConnectToPeer {
  base::PeerPubkey peer;
};
struct Propagate {};
// Checks the live connections against one entry, then does what Propagate does.
struct CheckAndPropagate {
  auth::revocation::RevocationEntry entry;
};
using RevocationCommand = std::variant<ConnectToPeer, Propagate, CheckAndPropagate>;
using CommandSender = runtime::mpsc::Sender<RevocationCommand>;

inline constexpr std::size_t kCommandCapacity = 1000;

namespace revocation_metrics {

#define ZELTO_REVOCATION_COUNTER(handle, name, text)                                                     \
  inline constinit metrics::MetricInfo handle##_INFO{metrics::kStatic,      name, text,                 \
                                                     "zelto_peer::metrics", metrics::Level::Info,        \
                                                     metrics::MetricUnit::Count};                        \
  inline constinit metrics::MetricsCounter handle{handle##_INFO};

ZELTO_REVOCATION_COUNTER(GET_DIFF_SENT, "zelto.peer.revocation_get_diff_sent",
                         "Number of revocation GetDiff requests sent by Lume Peer")
ZELTO_REVOCATION_COUNTER(VERSION_NOTIFICATIONS_SENT, "zelto.peer.revocation_version_notifications_sent",
                         "Number of revocation VersionNotification messages sent to peers")
ZELTO_REVOCATION_COUNTER(DIFFS_SENT, "zelto.peer.revocation_diffs_sent", "Number of revocation Diff chunks sent to peers")
ZELTO_REVOCATION_COUNTER(DIFFS_RECEIVED, "zelto.peer.revocation_diffs_received",
                         "Number of revocation Diff messages received from peers")
ZELTO_REVOCATION_COUNTER(ENTRIES_VERIFIED, "zelto.peer.revocation_entries_verified",
                         "Number of revocation entries that passed signature verification")
ZELTO_REVOCATION_COUNTER(ENTRIES_STORED, "zelto.peer.revocation_entries_stored",
                         "Number of revocation entries newly stored locally after applying a Diff")
ZELTO_REVOCATION_COUNTER(CONNECTION_ABORTS, "zelto.peer.revocation_connection_aborts",
                         "Number of peer connections aborted due to certificate revocation")
ZELTO_REVOCATION_COUNTER(CHECK_FILTER_ERRORS, "zelto.peer.revocation_check_filter_errors",
                         "Number of revocation filter-evaluation errors during connection checks")
ZELTO_REVOCATION_COUNTER(EXISTING_CONNECTION_CHECKS, "zelto.peer.revocation_existing_connection_checks",
                         "Number of (peer, revocation) checks performed against existing connections")

#undef ZELTO_REVOCATION_COUNTER

}  // namespace revocation_metrics

}  // namespace zelto::peer::revocation
