// The protocol-version chooser: what the local peer offers every connection, the version range
// it supports and its active protocol flags. The flags come from the application on every call
// (nothing is cached), with the implicit local flags added; the range the chooser last computed
// is published on a watch channel for those who follow it (the local presence).
//
// The chooser is made once per peer and registered in the service registry under its own type;
// `for_transports` gives the handle that connection set-up looks up.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "configuration/store.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "shutdown/shutdown.h"
#include "shutdown/until_shutdown.h"
#include "sync_docs/cause/dyn.h"
#include "sync_docs/protocol/version.h"
#include "transports/connect/protocol_chooser.h"

namespace zelto::sync_docs::protocol {

// The failures of the application's callbacks and of the chooser.
class ChooserError {
 public:
  enum class Kind : std::uint8_t {
    AppRepoDropped,
    AppCreationFailed,
    ErrorObtainingReadTxn,
    ErrorObtainingWriteTxn,
    StoreError,
    InvalidCrdtVersion,
    UntilShutdownError,
  };

  static ChooserError app_repo_dropped() { return ChooserError(Kind::AppRepoDropped, nullptr); }
  static ChooserError app_creation_failed(error::DynError e) {
    return ChooserError(Kind::AppCreationFailed, std::move(e));
  }
  static ChooserError error_obtaining_read_txn(error::DynError e) {
    return ChooserError(Kind::ErrorObtainingReadTxn, std::move(e));
  }
  static ChooserError error_obtaining_write_txn(error::DynError e) {
    return ChooserError(Kind::ErrorObtainingWriteTxn, std::move(e));
  }
  static ChooserError store_error(error::DynError e) { return ChooserError(Kind::StoreError, std::move(e)); }
  static ChooserError invalid_crdt_version(error::DynError e) {
    return ChooserError(Kind::InvalidCrdtVersion, std::move(e));
  }
  static ChooserError until_shutdown(shutdown::UntilShutdownError e) { return ChooserError(e); }

  Kind kind() const noexcept { return kind_; }
  const error::DynError& inner() const noexcept { return inner_; }

  std::string message() const;
  std::string debug() const;
  // The inner error of the variants that wrap one; none for AppRepoDropped and UntilShutdownError.
  error::DynError source() const { return inner_; }

  friend bool operator==(const ChooserError& a, const ChooserError& b) {
    return a.kind_ == b.kind_ && a.message() == b.message();
  }

 private:
  ChooserError(Kind k, error::DynError e) : kind_(k), inner_(std::move(e)) {}
  explicit ChooserError(shutdown::UntilShutdownError e) : kind_(Kind::UntilShutdownError), until_shutdown_(e) {}
  Kind kind_;
  error::DynError inner_;
  shutdown::UntilShutdownError until_shutdown_{""};
};

// The application's callbacks. The first yields its active protocol flags; the other two drive
// its blocking store upgrade.
using ActiveFlagsCheckCallback = std::function<runtime::Task<std::expected<ProtocolFlags, ChooserError>>()>;
using ShouldPerformBlockingUpgradeCallback = std::function<runtime::Task<std::expected<bool, ChooserError>>()>;
using PerformBlockingUpgradeCallback = std::function<runtime::Task<std::expected<void, ChooserError>>()>;

// Where the monitor gets the local flags from.
class VersionRestrictionCheck : public shutdown::Shutdown {
 public:
  virtual runtime::Task<std::expected<ProtocolFlags, ChooserError>> check_version_restriction() const = 0;
};

// The application's flags with the implicit local flags added.
class CheckFlagsAndAddImplicit final : public VersionRestrictionCheck {
 public:
  CheckFlagsAndAddImplicit(ActiveFlagsCheckCallback callback, configuration::ParameterStore params)
      : callback_(std::move(callback)), params_(std::move(params)) {}

  runtime::Task<std::expected<ProtocolFlags, ChooserError>> check_version_restriction() const override;
  // Empties the callback's cell: later checks fail with UntilShutdownError.
  runtime::Task<shutdown::Residue> shutdown() const override { return callback_.shutdown(); }

 private:
  shutdown::UntilShutdown<ActiveFlagsCheckCallback> callback_;
  configuration::ParameterStore params_;
};

struct ProtocolInfo {
  ProtocolFlags flags;
  ProtocolVersionRange range;
};

class SupportedVersionsMonitor {
 public:
  SupportedVersionsMonitor(std::shared_ptr<const VersionRestrictionCheck> flags_source, ProtocolVersionRange supported,
                           ProtocolVersionRange initially_published);

  // Asks the flags source, narrows the start to what the flags require, publishes the range when
  // it changed.
  runtime::Task<std::expected<ProtocolInfo, ChooserError>> protocol_info() const;
  runtime::watch::Receiver<ProtocolVersionRange> subscribe() const { return tx_.subscribe(); }
  const ProtocolVersionRange& supported() const noexcept { return supported_; }

  // The flags source, then the sender, then the range, in declaration order.
  runtime::Task<shutdown::Residue> shutdown() const;

 private:
  void publish(const ProtocolVersionRange& range) const;

  std::shared_ptr<const VersionRestrictionCheck> flags_source_;
  runtime::watch::Sender<ProtocolVersionRange> tx_;
  ProtocolVersionRange supported_;
  // Makes compare-and-send one step, so two calls never both decide on stale values.
  mutable std::mutex publish_mu_;
};

class ProtocolVersionChooser final : public shutdown::Shutdown {
 public:
  // The versions this build negotiates.
  static constexpr ProtocolVersionRange kSupported{kOldestNegotiableVersion, kNewestProtocolVersion};

  ProtocolVersionChooser(ActiveFlagsCheckCallback callback, configuration::ParameterStore params);

  // The local flags (implicit flags included) and the supported range; publishes the range.
  runtime::Task<std::expected<ProtocolInfo, ChooserError>> protocol_info() const;
  // The same work, the flags alone.
  runtime::Task<std::expected<ProtocolFlags, ChooserError>> active_flags() const;
  // Positioned at the current value: the newest version alone until the first successful call.
  runtime::watch::Receiver<ProtocolVersionRange> subscribe_protocol_version_range() const {
    return monitor_.subscribe();
  }

  runtime::Task<shutdown::Residue> shutdown() const override { return monitor_.shutdown(); }

 private:
  SupportedVersionsMonitor monitor_;
};

// The handle connection set-up, the multiplexer and the WebSocket client look up: raw flag codes
// and version numbers, the chooser's error as text.
transports::ProtocolVersionChooser for_transports(std::shared_ptr<const ProtocolVersionChooser> chooser);

}  // namespace zelto::sync_docs::protocol
