/*
 * Answers which protocol versions and flags the local peer offers. Each question runs from the
 * chooser through the monitor to the flags source, which calls the application and adds the
 * implicit flags. The monitor then derives the version range and publishes it if it differs from
 * the last one. Errors travel back up the same path, and the transports adapter at the end turns
 * them into text. After shutdown the application's callback can no longer be borrowed, so
 * questions fail.
 */
#include "sync_docs/protocol/chooser.h"

#include <algorithm>

namespace zelto::sync_docs::protocol {

namespace {
constexpr std::string_view kCheckFlagsAction = "check active protocol flags";
}  // namespace

std::string ChooserError::message() const {
  switch (kind_) {
    case Kind::AppRepoDropped: return "The app repo has been dropped";
    case Kind::AppCreationFailed: return "Failed to create app: " + error::message_of(inner_);
    case Kind::ErrorObtainingReadTxn: return "Error obtaining read transaction: " + error::message_of(inner_);
    case Kind::ErrorObtainingWriteTxn: return "Error obtaining write transaction: " + error::message_of(inner_);
    case Kind::StoreError: return "Store error: " + error::message_of(inner_);
    case Kind::InvalidCrdtVersion: return "Invalid CRDT version: " + error::message_of(inner_);
    case Kind::UntilShutdownError: return until_shutdown_.message();
  }
  // Each enumerator returns above, so only a value outside the enumeration gets here.
  return {};
}

std::string ChooserError::debug() const {
  switch (kind_) {
    case Kind::AppRepoDropped: return "AppRepoDropped";
    case Kind::AppCreationFailed: return "AppCreationFailed(" + error::debug_of(inner_) + ")";
    case Kind::ErrorObtainingReadTxn: return "ErrorObtainingReadTxn(" + error::debug_of(inner_) + ")";
    case Kind::ErrorObtainingWriteTxn: return "ErrorObtainingWriteTxn(" + error::debug_of(inner_) + ")";
    case Kind::StoreError: return "StoreError(" + error::debug_of(inner_) + ")";
    case Kind::InvalidCrdtVersion: return "InvalidCrdtVersion(" + error::debug_of(inner_) + ")";
    case Kind::UntilShutdownError: return "UntilShutdownError(" + until_shutdown_.debug_string() + ")";
  }
  return {};
}

runtime::Task<std::expected<ProtocolFlags, ChooserError>> CheckFlagsAndAddImplicit::check_version_restriction() const {
  auto guard = callback_.try_borrow_to(kCheckFlagsAction);
  // After shutdown the borrow fails, and the application is not called at all.
  if (!guard) co_return std::unexpected(ChooserError::until_shutdown(guard.error()));
  // The guard keeps the callback alive across the wait even if the cell is emptied meanwhile.
  auto flags = co_await (**guard)();
  if (!flags) co_return std::unexpected(std::move(flags.error()));
  // Runs on each call, so a changed parameter shows in the next answer.
  flags->insert_implicit_local_flags(params_);
  co_return std::move(*flags);
}

SupportedVersionsMonitor::SupportedVersionsMonitor(std::shared_ptr<const VersionRestrictionCheck> flags_source,
                                                   ProtocolVersionRange supported,
                                                   ProtocolVersionRange initially_published)
    : flags_source_(std::move(flags_source)),
      tx_(runtime::watch::channel(initially_published).first),
      supported_(supported) {}

// A failure returns before publish, so followers keep the last good range.
runtime::Task<std::expected<ProtocolInfo, ChooserError>> SupportedVersionsMonitor::protocol_info() const {
  auto flags = co_await flags_source_->check_version_restriction();
  if (!flags) co_return std::unexpected(std::move(flags.error()));
  ProtocolVersionRange range{supported_.start, supported_.end};
  // The flags can only raise the start: with V13 to V27 supported, a minimum of V18 gives V18 to
  // V27, while one below V13 changes nothing.
  if (auto min = flags->min_supported(); min && *min >= supported_.start) range.start = *min;
  publish(range);
  co_return ProtocolInfo{std::move(*flags), range};
}

void SupportedVersionsMonitor::publish(const ProtocolVersionRange& range) const {
  std::lock_guard lock(publish_mu_);
  bool changed = false;
  {
    // The borrow ends with this block, before send_replace works on the same channel.
    auto current = tx_.borrow();
    changed = *current != range;
  }
  // Receivers wake only on a real change.
  if (changed) tx_.send_replace(range);
}

runtime::Task<shutdown::Residue> SupportedVersionsMonitor::shutdown() const {
  shutdown::Residue residue = co_await flags_source_->shutdown();
  // The sender and the range are plain values: nothing to stop.
  co_return residue;
}

// The channel starts at the newest version alone although kSupported begins lower, so a first
// answer with the full range counts as a change.
ProtocolVersionChooser::ProtocolVersionChooser(ActiveFlagsCheckCallback callback, configuration::ParameterStore params)
    : monitor_(std::make_shared<CheckFlagsAndAddImplicit>(std::move(callback), std::move(params)), kSupported,
               ProtocolVersionRange{kNewestProtocolVersion, kNewestProtocolVersion}) {}

// The task works on monitor_ inside this object, so the chooser must stay alive until the task has
// finished.
runtime::Task<std::expected<ProtocolInfo, ChooserError>> ProtocolVersionChooser::protocol_info() const {
  return monitor_.protocol_info();
}

// Takes the full path, so asking for the flags alone can also publish a new range.
runtime::Task<std::expected<ProtocolFlags, ChooserError>> ProtocolVersionChooser::active_flags() const {
  auto info = co_await monitor_.protocol_info();
  if (!info) co_return std::unexpected(std::move(info.error()));
  co_return std::move(info->flags);
}

namespace {

// Shares ownership of the chooser, so the handle stays usable when its maker lets go. An error
// keeps only its message here; its kind is lost.
class TransportsChooser final : public transports::ProtocolVersionChooserIfc {
 public:
  explicit TransportsChooser(std::shared_ptr<const ProtocolVersionChooser> chooser) : chooser_(std::move(chooser)) {}

  runtime::Task<std::expected<std::vector<std::uint8_t>, transports::ProtocolChooserError>> active_flags()
      const override {
    auto flags = co_await chooser_->active_flags();
    if (!flags) co_return std::unexpected(transports::ProtocolChooserError(flags.error().message()));
    co_return flags->codes();
  }

  // The string argument is ignored: the answer is the same whatever is passed.
  runtime::Task<std::expected<transports::ProtocolInfo, transports::ProtocolChooserError>> protocol_info(
      std::string) const override {
    auto info = co_await chooser_->protocol_info();
    if (!info) co_return std::unexpected(transports::ProtocolChooserError(info.error().message()));
    co_return transports::ProtocolInfo{number(info->range.start), number(info->range.end), info->flags.codes()};
  }

 private:
  std::shared_ptr<const ProtocolVersionChooser> chooser_;
};

}  // namespace

transports::ProtocolVersionChooser for_transports(std::shared_ptr<const ProtocolVersionChooser> chooser) {
  return transports::ProtocolVersionChooser(std::make_shared<TransportsChooser>(std::move(chooser)));
}

}  // namespace zelto::sync_docs::protocol
