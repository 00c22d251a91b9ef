// Priority: a 16-bit code where smaller is more urgent. 399 is the system priority; the user
// levels are High 400, Normal 600, Low 800 and Bulk 900.
#pragma once

#include <cstdint>
#include <string>

namespace zelto::types {

struct Priority {
  std::uint16_t code = 600;

  static constexpr std::uint16_t kSystem = 399;
  static constexpr std::uint16_t kHigh = 400;
  static constexpr std::uint16_t kNormal = 600;
  static constexpr std::uint16_t kLow = 800;
  static constexpr std::uint16_t kBulk = 900;

  bool is_system() const { return code == kSystem; }
  // System wins; otherwise the higher of the two user levels (the smaller code).
  static Priority merge(Priority a, Priority b);
  // "system", "High", "Normal", "Low", "Bulk"
  std::string to_string() const;
  // System(SystemPriority), User(High), ...
  std::string debug() const;
  friend bool operator==(const Priority&, const Priority&) = default;
};

}  // namespace zelto::types
