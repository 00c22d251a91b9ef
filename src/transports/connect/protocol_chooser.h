// What securing a connection asks of the sync sessions' protocol-version chooser: the active
// local protocol flags for the hello. The chooser itself belongs to the sync sessions; it is
// registered in the service registry under this handle.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/task.h"
#include "shutdown/residue.h"

namespace zelto::transports {

// Why the chooser has no answer; its text follows "Protocol chooser error: ".
class ProtocolChooserError {
 public:
  explicit ProtocolChooserError(std::string text) : text_(std::move(text)) {}
  const std::string& message() const noexcept { return text_; }
  friend bool operator==(const ProtocolChooserError&, const ProtocolChooserError&) = default;

 private:
  std::string text_;
};

// The protocol versions an application speaks (both inclusive) and its active flags.
struct ProtocolInfo {
  std::uint32_t min_version = 0;
  std::uint32_t max_version = 0;
  std::vector<std::uint8_t> flags;
  friend bool operator==(const ProtocolInfo&, const ProtocolInfo&) = default;
};

// The range every chooser supports unless it narrows it.
inline constexpr std::uint32_t kChooserMinVersion = 13;
inline constexpr std::uint32_t kChooserMaxVersion = 27;

class ProtocolVersionChooserIfc {
 public:
  virtual ~ProtocolVersionChooserIfc() = default;
  // The active local flags as raw flag numbers, implicit flags added.
  virtual runtime::Task<std::expected<std::vector<std::uint8_t>, ProtocolChooserError>> active_flags() const = 0;
  // What a connection for `app_name` offers the peer; the full range with the active flags unless
  // the chooser knows better.
  virtual runtime::Task<std::expected<ProtocolInfo, ProtocolChooserError>> protocol_info(std::string app_name) const {
    (void)app_name;
    auto flags = co_await active_flags();
    if (!flags) co_return std::unexpected(flags.error());
    co_return ProtocolInfo{kChooserMinVersion, kChooserMaxVersion, std::move(*flags)};
  }
};

class ProtocolVersionChooser {
 public:
  static constexpr std::string_view kServiceName = "zelto_protocol::chooser::ProtocolVersionChooser";

  explicit ProtocolVersionChooser(std::shared_ptr<const ProtocolVersionChooserIfc> chooser)
      : chooser_(std::move(chooser)) {}
  const ProtocolVersionChooserIfc* operator->() const noexcept { return chooser_.get(); }
  runtime::Task<shutdown::Residue> shutdown() const { co_return shutdown::Residue(); }

 private:
  std::shared_ptr<const ProtocolVersionChooserIfc> chooser_;
};

}  // namespace zelto::transports
