// The query engine's feature flags as the core sets them for each statement, from the
// query-engine system parameters, read afresh on every call so that a change takes effect with
// the next statement.
#pragma once

#include <cstdint>
#include <memory>

namespace zelto::service_registry {
class ServiceRegistry;
}

namespace zelto::core::store_access {

// The engine's 64-bit flag word: only bits 0 to 11, 62 and 63 are kept from any value it is
// built from.
class FeatureFlags {
 public:
  static constexpr std::uint64_t kKeptBits = 0xFFFull | (1ull << 62) | (1ull << 63);

  static constexpr FeatureFlags from(std::uint64_t word) noexcept { return FeatureFlags(word & kKeptBits); }
  constexpr std::uint64_t bits() const noexcept { return bits_; }
  constexpr FeatureFlags operator|(std::uint64_t more) const noexcept { return from(bits_ | more); }

  friend constexpr bool operator==(FeatureFlags, FeatureFlags) = default;

 private:
  constexpr explicit FeatureFlags(std::uint64_t b) noexcept : bits_(b) {}
  std::uint64_t bits_;
};

// Bits the core sets.
inline constexpr std::uint64_t kPreviewMode = 0x1;
inline constexpr std::uint64_t kLegacyProjection = 0x2;
inline constexpr std::uint64_t kSelectNotStrict = 0x8;
// Objects written into fields of unknown type become maps (zql_object_default "MAP").
inline constexpr std::uint64_t kObjectDefaultMap = 0x10;
inline constexpr std::uint64_t kIndexDefaultIncludeMissing = 0x20;
inline constexpr std::uint64_t kLegacyDml = 0x100;
inline constexpr std::uint64_t kAlwaysOn = 0x800;

struct CoreFeatureFlags {
  FeatureFlags flags;
  bool select_not_strict;
  bool object_default_map;
  friend bool operator==(const CoreFeatureFlags&, const CoreFeatureFlags&) = default;
};

// Reads the parameters from the registry's ParameterStore (which must be registered).
CoreFeatureFlags core_feature_flags(const service_registry::ServiceRegistry& services);

// The same word for a caller that asks for it on every statement: the parameters are subscribed
// to once, so that each read takes their current values without looking their names up.
class FeatureFlagWatch {
 public:
  // The registry's ParameterStore must be registered.
  explicit FeatureFlagWatch(const service_registry::ServiceRegistry& services);
  ~FeatureFlagWatch();
  FeatureFlagWatch(const FeatureFlagWatch&) = delete;
  FeatureFlagWatch& operator=(const FeatureFlagWatch&) = delete;

  CoreFeatureFlags current() const;

 private:
  struct Parameters;
  std::unique_ptr<const Parameters> parameters_;
};

}  // namespace zelto::core::store_access
