// The ids under which hosts know their live queries: a random version-4 UUID for the newer API,
// and a number per instance for the older one.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace zelto::core::live_query {

class LiveQueryId {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // A fresh random id.
  static LiveQueryId new_random();
  static LiveQueryId from_bytes(const Bytes& bytes) noexcept { return LiveQueryId(bytes); }

  const Bytes& bytes() const noexcept { return bytes_; }
  // The 16 bytes in a buffer of their own, for the C interface.
  std::vector<std::uint8_t> to_ffi() const { return {bytes_.begin(), bytes_.end()}; }
  // Lower-case hyphenated form.
  std::string to_string() const;

  friend bool operator==(const LiveQueryId&, const LiveQueryId&) = default;

 private:
  explicit LiveQueryId(const Bytes& bytes) noexcept : bytes_(bytes) {}
  Bytes bytes_;
};

// The older API's number for an observer.
using LegacyLiveQueryId = std::uint64_t;

// Hands out legacy numbers from 1, each once.
class LegacyIdCounter {
 public:
  LegacyLiveQueryId next() noexcept { return next_->fetch_add(1, std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> next_ = std::make_shared<std::atomic<std::uint64_t>>(1);
};

// Hash of ids for the registry's maps: seeded at random per map, since ids come from hosts.
class LiveQueryIdHash {
 public:
  LiveQueryIdHash();
  std::size_t operator()(const LiveQueryId& id) const noexcept;

 private:
  std::uint64_t k0_;
  std::uint64_t k1_;
};

class LegacyIdHash {
 public:
  LegacyIdHash();
  std::size_t operator()(LegacyLiveQueryId id) const noexcept;

 private:
  std::uint64_t k0_;
  std::uint64_t k1_;
};

}  // namespace zelto::core::live_query

template <>
struct fmt::formatter<zelto::core::live_query::LiveQueryId> : fmt::formatter<std::string_view> {
  auto format(const zelto::core::live_query::LiveQueryId& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};
