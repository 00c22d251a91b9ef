// ObjectId: 12 bytes from which fresh document ids are made - seconds since the epoch, a
// random number below 0xFFFFFF, a zero byte and a process-wide counter modulo 0xFFFFFF.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace zelto::types {

struct ObjectId {
  std::array<std::uint8_t, 12> bytes{};

  static ObjectId new_id();
  // Built from its parts (seconds, random, counter), laid out big-endian.
  static ObjectId from_parts(std::uint32_t secs, std::uint32_t random, std::uint64_t counter);
  // 24 lower-case hexadecimal digits, high nibble first.
  std::string to_hex() const;
  friend bool operator==(const ObjectId&, const ObjectId&) = default;
};

}  // namespace zelto::types
