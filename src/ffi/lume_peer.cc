/*
 * Keeps the peer's state in one shared block: upgrades merge flags under its mutex, readers copy
 * them out under the same lock, and shutdown closes the collector before it ends the condition
 * monitor.
 */
#include "ffi/lume_peer.h"

#include "logging/log.h"

namespace zelto::ffi {
namespace {
constexpr std::string_view kTarget = "zelto_peer::peer";
}  // namespace

runtime::Task<std::expected<void, std::string>> ReplicationGc::run_manual(GcMode) const {
  co_return std::expected<void, std::string>{};
}

LumePeer::LumePeer() : state_(std::make_shared<State>()) {}

runtime::Task<std::expected<void, std::monostate>> LumePeer::perform_out_of_band_upgrade(
    std::vector<std::uint8_t> flags) const {
  ZLOG_INFO(kTarget, "Attempting to perform out-of-band upgrade.");
  {
    std::lock_guard lock(state_->mu);
    // A set union: flags already active stay, repeats in the input collapse, and no flag is ever
    // taken out.
    state_->flags.insert(flags.begin(), flags.end());
  }
  co_return std::expected<void, std::monostate>{};
}

std::set<std::uint8_t> LumePeer::active_protocol_flags() const {
  std::lock_guard lock(state_->mu);
  return state_->flags;
}

std::expected<shutdown::GuardSome<ReplicationGc>, shutdown::UntilShutdownError> LumePeer::replication_gc() const {
  return state_->gc.try_borrow_to("prepare replication gc task");
}

runtime::Task<shutdown::Residue> LumePeer::shutdown() const {
  // The running task holds its own reference, so the state survives if the peer is destroyed
  // during the wait below.
  auto state = state_;
  co_await state->gc.shutdown();
  // The monitor ends with the transport subsystem: the host's callback is given back.
  state->conditions.end();
  co_return shutdown::Residue{};
}

}  // namespace zelto::ffi
