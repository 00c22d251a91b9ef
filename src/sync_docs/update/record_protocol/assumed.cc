/*
 * Compares the store epoch an update assumed with the one actually read, and builds the error that
 * refuses the update when they differ. check_assumed_epoch is the entry: a match passes, and a
 * mismatch turns into a session-basis error if a basis came along, or a local-epoch error if not.
 * Nothing here keeps state or touches the store.
 */
#include "sync_docs/update/record_protocol/assumed.h"

#include <limits>

#include <fmt/format.h>

#include "logging/log.h"

namespace zelto::sync_docs::update {
namespace {
constexpr std::string_view kTarget = "zelto::sync_docs::update::record_protocol";
}  // namespace

std::string ActualLocalSessionSync::debug() const {
  return fmt::format("{}({})", pending ? "Anticipated" : "Initiated", marker);
}

error::Error outdated_session_basis(std::uint64_t assumed, ActualLocalSessionSync actual) {
  return error::OutdatedSessionStateAssumption::local_session_basis(std::to_string(assumed), actual.debug(),
                                                                    actual.marker);
}

error::Error AssumedBasisInfo::into_further_session_sync_needed() && {
  // Checked before the addition below, which would otherwise wrap to 0 and name a marker that is
  // not the next one.
  if (actual_initiated == std::numeric_limits<std::uint64_t>::max()) {
    return error::ResetRequired::monotonic_overflow("session sync marker");
  }
  // The sync named here has not been initiated yet, hence pending. With assumed 4 and
  // actual_initiated 4, the error reports 4 against Anticipated(5).
  return outdated_session_basis(assumed, ActualLocalSessionSync{.pending = true, .marker = actual_initiated + 1});
}

std::string AssumedBasisInfo::debug() const {
  return fmt::format("AssumedBasisInfo {{ assumed: {}, actual_initiated: {} }}", assumed, actual_initiated);
}

std::string AssumedEpochInfo::debug() const {
  return fmt::format("AssumedEpochInfo {{ epoch: {}, basis_info: {} }}", epoch,
                     basis_info ? "Some(" + basis_info->debug() + ")" : std::string("None"));
}

error::Result<void> check_assumed_epoch(const AssumedEpochInfo& info, std::uint64_t store_epoch) {
  if (info.epoch == store_epoch) return {};
  ZLOG_DEBUG(kTarget, fmt::format("received update was based on an invalid assumption of the local epoch. assumed "
                                  "local = {}, actual local = {}",
                                  info.epoch, store_epoch));
  // The conversion only accepts an rvalue and `info` is const, so a temporary copy is converted.
  if (info.basis_info) return std::unexpected(AssumedBasisInfo(*info.basis_info).into_further_session_sync_needed());
  return std::unexpected(error::Error(
      error::OutdatedSessionStateAssumption::local_epoch(std::to_string(info.epoch), std::to_string(store_epoch),
                                                             store_epoch)));
}

}  // namespace zelto::sync_docs::update
