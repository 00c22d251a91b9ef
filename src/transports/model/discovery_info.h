// How a remote peer was found, and the cell through which a transport tells the connection task
// why its link dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/task.h"
#include "shutdown/residue.h"
#include "types/value/value.h"

namespace zelto::transports {

struct DiscoveryInfo {
  // Free-form details of the discovery, normally an Object.
  types::Value details;
  // The discovery mechanism: "user", "mdns", "awdl", "wifi_aware", ... (a static text).
  std::string_view source;

  DiscoveryInfo() = default;
  DiscoveryInfo(std::string_view src, types::Value d) : details(std::move(d)), source(src) {}

  // Pairs any record that turns into a Value (`to_value()` member) with the source text.
  template <class T>
    requires requires(const T& t) {
      { t.to_value() } -> std::convertible_to<types::Value>;
    }
  static DiscoveryInfo from_details(std::string_view src, const T& details) {
    return DiscoveryInfo(src, details.to_value());
  }

  // The details when they are an Object (else an empty Object) with the member "source" set to
  // the source text, replacing a member of that name: what the connection listings show.
  types::Value to_value() const;
  // DiscoveryInfo { source: "mdns", details: ... }
  std::string debug() const;
  runtime::Task<shutdown::Residue> shutdown() const { co_return shutdown::Residue(); }
  friend bool operator==(const DiscoveryInfo& a, const DiscoveryInfo& b) {
    return a.source == b.source && a.details == b.details;
  }
};

// A reason byte shared between the transport owning a link and the connection task on it. The
// transport stores a byte when the link drops; the task only asks whether that byte is 1.
class SharedDisconnectReason {
 public:
  SharedDisconnectReason() : cell_(std::make_shared<std::atomic<std::uint8_t>>(0)) {}
  void set(std::uint8_t reason) const { cell_->store(reason, std::memory_order_release); }
  bool get() const { return cell_->load(std::memory_order_acquire) == 1; }

 private:
  std::shared_ptr<std::atomic<std::uint8_t>> cell_;
};

}  // namespace zelto::transports

template <>
struct std::hash<zelto::transports::DiscoveryInfo> {
  std::size_t operator()(const zelto::transports::DiscoveryInfo& d) const noexcept;
};
