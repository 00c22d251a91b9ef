// The query engine's 64-bit feature word. Every store access carries one; the planner copies it
// when it is created and tests single bits of it.
#pragma once

#include <cstdint>
#include <string>

namespace zelto::zql::flags {

class FeatureFlags {
 public:
  // Legacy projection.
  static constexpr std::uint64_t kLegacyProjection = 0x2;
  // Statements take the subscription form.
  static constexpr std::uint64_t kSubscription = 0x4;
  // Lenient types: index scans are allowed and fields of undeclared type read their latest
  // variant.
  static constexpr std::uint64_t kLenientTypes = 0x8;
  // Objects written into fields of unknown type become maps.
  static constexpr std::uint64_t kObjectDefaultMap = 0x10;
  // Index keys include MISSING unless a key says otherwise.
  static constexpr std::uint64_t kIndexDefaultIncludeMissing = 0x20;
  // ORDER BY and LIMIT are refused.
  static constexpr std::uint64_t kNoOrderByOrLimit = 0x40;
  // Statements are parsed in the V4 dialect.
  static constexpr std::uint64_t kDialectV4 = 0x80;
  // Modifications are planned the legacy way.
  static constexpr std::uint64_t kLegacyDml = 0x100;
  // Diff-scan conditions of collection scans.
  static constexpr std::uint64_t kDiffScanWithoutEpochChange = 0x200;
  static constexpr std::uint64_t kDiffScanWithoutRemoval = 0x400;
  // Joins are admitted.
  static constexpr std::uint64_t kJoins = 0x800;

  // The bits a feature word keeps when it is built from a settings word: 0 to 11, 62 and 63.
  static constexpr std::uint64_t kKeptBits = 0xc000000000000fffULL;

  constexpr FeatureFlags() noexcept = default;
  constexpr explicit FeatureFlags(std::uint64_t bits) noexcept : bits_(bits) {}

  // A word built from settings: every bit outside kKeptBits is cleared.
  static constexpr FeatureFlags from_word(std::uint64_t word) noexcept { return FeatureFlags(word & kKeptBits); }

  constexpr std::uint64_t bits() const noexcept { return bits_; }
  // Lower-case hexadecimal digits without leading zeros ("0" for no bit).
  std::string hex() const;
  // Whether every bit of `mask` is set.
  constexpr bool has(std::uint64_t mask) const noexcept { return (bits_ & mask) == mask; }

  constexpr bool legacy_projection() const noexcept { return has(kLegacyProjection); }
  constexpr bool subscription() const noexcept { return has(kSubscription); }
  constexpr bool lenient_types() const noexcept { return has(kLenientTypes); }
  constexpr bool object_default_map() const noexcept { return has(kObjectDefaultMap); }
  constexpr bool index_default_include_missing() const noexcept { return has(kIndexDefaultIncludeMissing); }
  constexpr bool no_order_by_or_limit() const noexcept { return has(kNoOrderByOrLimit); }
  constexpr bool dialect_v4() const noexcept { return has(kDialectV4); }
  constexpr bool legacy_dml() const noexcept { return has(kLegacyDml); }
  constexpr bool joins() const noexcept { return has(kJoins); }

  friend constexpr bool operator==(FeatureFlags, FeatureFlags) = default;

 private:
  std::uint64_t bits_ = 0;
};

}  // namespace zelto::zql::flags
