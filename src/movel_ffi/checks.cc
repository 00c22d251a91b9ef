/*
 * Tests arguments that arrive as raw C values and, for each one refused, writes a line to standard
 * error with the value's own bytes in hex. The checks return a bool and leave the argument as it
 * was, so the caller decides how to go on. Their reports all end in `report_invalid_bit_pattern`,
 * which formats the bytes with `hex_byte_list`.
 */
#include "movel_ffi/checks.h"

#include <cstdio>

#include "movel_ffi/bytes.h"

namespace zelto::movel_ffi {

std::string hex_byte_list(std::span<const std::uint8_t> raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (i) out += ", ";
    out.push_back(kDigits[raw[i] >> 4]);
    out.push_back(kDigits[raw[i] & 0xF]);
  }
  out += "]";
  return out;
}

void report_invalid_bit_pattern(std::string_view field, std::string_view type,
                                std::span<const std::uint8_t> raw) {
  std::string line = "Encountered invalid bit-pattern for field `.";
  line += field;
  line += "` of type `";
  line += type;
  line += "`: got `";
  line += hex_byte_list(raw);
  line += "`\n";
  // One write, so lines from concurrent calls do not interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool check_non_null(const void* p, std::string_view field, std::string_view type) {
  if (p != nullptr) return true;
  report_invalid_value(field, type, p);
  return false;
}

bool check_non_null_aligned8(const void* p, std::string_view field, std::string_view type) {
  // NULL is also a multiple of 8, so it needs its own test. An address ending in 0x3 leaves 3 and
  // is refused.
  if (p != nullptr && reinterpret_cast<std::uintptr_t>(p) % 8 == 0) return true;
  report_invalid_value(field, type, p);
  return false;
}

bool check_bytes(const Bytes_t& b, std::string_view field) {
  if (!bytes_is_absent(b)) return true;
  report_invalid_value(std::string(field) + ".vtable", "BytesTable_t const *", b.vtable);
  return false;
}

bool check_slice_ref(const slice_ref_uint8_t& s, std::string_view field) {
  return check_non_null(s.ptr, std::string(field) + ".ptr", "uint8_t const *");
}

// The vtable is not the first word of `Bytes_t`, so the general template, which reads that word,
// would look at the wrong field.
bool is_niche(const Bytes_t& value) noexcept { return bytes_is_absent(value); }

bool check_vtable_words(std::span<const std::uint8_t> table, std::span<const std::string_view> names,
                        std::string_view field) {
  bool ok = true;
  // A 24-byte table gives 3 words of 8 bytes. The loop goes on after a zero word, so each NULL
  // entry gets its own line.
  std::size_t words = table.size() / sizeof(void*);
  for (std::size_t i = 0; i < words; ++i) {
    auto word = table.subspan(i * sizeof(void*), sizeof(void*));
    bool zero = true;
    for (auto b : word) zero &= (b == 0);
    if (!zero) continue;
    ok = false;
    // An index past the end of `names` falls back to its number, such as `op3`.
    std::string name = std::string(field) + ".vtable." +
                       (i < names.size() ? std::string(names[i]) : "op" + std::to_string(i));
    report_invalid_bit_pattern(name, "fn pointer", word);
  }
  if (!ok) report_invalid_bit_pattern(std::string(field) + ".vtable", "vtable", table);
  return ok;
}

}  // namespace zelto::movel_ffi
