// The exchange with one remote peer over one revocation channel. A Lume Peer asks for the entries
// above its watermark (GetDiff) when the task starts, every periodic interval, when the remote
// announces more than it holds (VersionNotification) and when a request another channel made
// stalls; both roles answer requests with Diff messages, verify and store what they receive,
// check their live connections against it and tell the peers subscribed to them (those that asked
// on their channel) that they have something new.
//
// What a remote can make this side do is bounded: an answer goes out in chunks of at most the
// query limit, one chunk written at a time and encoded only when the previous one left, and at
// most one answer per second per channel (requests that come meanwhile are answered together,
// from the lowest watermark they named); a notification or request waiting to be written is
// replaced by a newer one rather than queued behind it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "auth/revocation/storage.h"
#include "base/peer_pubkey.h"
#include "channels/channel.h"
#include "peer/revocation/config.h"
#include "runtime/channel.h"
#include "runtime/task.h"

namespace zelto::peer::revocation {

// How long a request suppressed because another channel asked first waits before this channel
// asks itself, if neither the storage nor any received diff reached the announced watermark.
inline constexpr time::Duration kRecheckDelay = std::chrono::seconds(10);
// The least time between the starts of two answers on one channel.
inline constexpr time::Duration kAnswerInterval = std::chrono::seconds(1);

// Shared by all peer tasks of one service, raised only with an atomic maximum.
struct Watermarks {
  // The highest watermark some task asked a diff for after a notification.
  std::shared_ptr<std::atomic<std::uint64_t>> requested_through = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The highest watermark of any diff received.
  std::shared_ptr<std::atomic<std::uint64_t>> received = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Changes whenever this peer stored new revocations.
using VersionPing = runtime::watch::Receiver<std::uint64_t>;

struct PeerTaskInputs {
  RevocationServiceConfig config;
  channels::Channel channel;
  std::optional<base::PeerPubkey> remote_peer;
  std::shared_ptr<const auth::revocation::RevocationStorage> storage;
  VersionPing version_ping;
  CommandSender commands;
  Watermarks watermarks;
};

// Runs until the channel closes or fails, or the service that pings it is gone; message errors
// never end it.
runtime::Task<void> run_peer_task(PeerTaskInputs inputs);

// The watermark an applied diff may advance the storage to: the diff's own, unless an entry
// failed only for want of a trusted key, which then keeps the watermark below that entry (so the
// next request asks for it again, and it is stored once the key is trusted). `held_back` is the
// lowest non-zero commit id among such entries.
std::uint64_t advance_target(std::uint64_t diff_max, std::optional<std::uint64_t> held_back) noexcept;

}  // namespace zelto::peer::revocation
