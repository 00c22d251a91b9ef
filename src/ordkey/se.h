// Writer of order-preserving keys: byte strings whose unsigned byte order (a prefix first)
// is the order of the values written into them. Every value starts with a tag byte:
//
//   01 unit  02 bytes  03 text  04 false  05 true  06 f32 (read only)  07 f64  08 sequence
//   0C..13 negative integer (0x14 - tag bytes follow)  14 zero  15..1C positive integer
//   (tag - 0x14 bytes)  1D map  21 number (number mode)  00 ends a sequence or map
//
// Byte strings and texts escape each 00 as 00 FF and end with 00. Floats: −0.0 → +0.0, NaN
// → the quiet NaN; then the sign bit is flipped when clear, all bits inverted when set; 8
// bytes big-endian. In number mode every integer and float is written as a number (tag 0x21,
// number.h) so that they sort together.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zelto::types {
class Value;
}

namespace zelto::ordkey::se {

inline constexpr std::uint8_t kEnd = 0x00;
inline constexpr std::uint8_t kUnit = 0x01;
inline constexpr std::uint8_t kBytes = 0x02;
inline constexpr std::uint8_t kText = 0x03;
inline constexpr std::uint8_t kFalse = 0x04;
inline constexpr std::uint8_t kTrue = 0x05;
inline constexpr std::uint8_t kF32 = 0x06;
inline constexpr std::uint8_t kF64 = 0x07;
inline constexpr std::uint8_t kSeq = 0x08;
inline constexpr std::uint8_t kNegMin = 0x0C;  // 8 bytes
inline constexpr std::uint8_t kZero = 0x14;
inline constexpr std::uint8_t kPosMax = 0x1C;  // 8 bytes
inline constexpr std::uint8_t kMap = 0x1D;
inline constexpr std::uint8_t kNumber = 0x21;

// The sortable bits of a double / float (after −0.0 and NaN canonicalisation).
std::uint64_t sortable_f64_bits(double x) noexcept;
std::uint32_t sortable_f32_bits(float x) noexcept;

// Appends to the caller's buffer; never reads or shortens it. Writing cannot fail.
class Serializer {
 public:
  explicit Serializer(std::vector<std::uint8_t>& out, bool number_mode = false) noexcept
      : out_(&out), number_mode_(number_mode) {}

  bool number_mode() const noexcept { return number_mode_; }

  void serialize_unit() { out_->push_back(kUnit); }
  void serialize_bool(bool b) { out_->push_back(b ? kTrue : kFalse); }
  void serialize_u64(std::uint64_t v);
  void serialize_i64(std::int64_t v);
  void serialize_f64(double v);
  void serialize_str(std::string_view s);
  void serialize_bytes(std::span<const std::uint8_t> b);
  // Open a sequence or a map; the caller writes the elements (key, value, ...) then end().
  void serialize_seq() { out_->push_back(kSeq); }
  void serialize_map() { out_->push_back(kMap); }
  void end() { out_->push_back(kEnd); }

  // Null → unit, Bool, U64, I64 (negative or as unsigned), F64, String → text, Binary →
  // bytes, Array → sequence, Object → map with text keys in the object's key order.
  void serialize_value(const types::Value& v);

 private:
  void escaped(std::uint8_t tag, const std::uint8_t* p, std::size_t n);

  std::vector<std::uint8_t>* out_;
  bool number_mode_;
};

// Key of one value appended to `out`.
void append_value_key(std::vector<std::uint8_t>& out, const types::Value& v, bool number_mode = false);
std::vector<std::uint8_t> value_key(const types::Value& v, bool number_mode = false);

}  // namespace zelto::ordkey::se
