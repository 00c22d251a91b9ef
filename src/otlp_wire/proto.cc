/*
 * Encodes protobuf fields by appending a tag and then the value to one buffer. Zero and empty
 * values are written too, so leaving a field out is up to the caller.
 */
#include "otlp_wire/proto.h"

#include <bit>

namespace zelto::otlp_wire {

// Seven bits per byte, lowest first, the high bit marking that more follow: 300 becomes AC 02, and
// 0 is a single 00.
void ProtoWriter::varint(std::uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
}

void ProtoWriter::fixed64(std::uint64_t v) {
  // Shifts fix the order as least significant byte first, whatever the host's own.
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void ProtoWriter::varint_field(std::uint32_t field, std::uint64_t value) {
  tag(field, 0);
  varint(value);
}

void ProtoWriter::fixed64_field(std::uint32_t field, std::uint64_t value) {
  tag(field, 1);
  fixed64(value);
}

void ProtoWriter::double_field(std::uint32_t field, double value) { fixed64_field(field, std::bit_cast<std::uint64_t>(value)); }

void ProtoWriter::bytes_field(std::uint32_t field, std::string_view bytes) {
  tag(field, 2);
  varint(bytes.size());
  out_.append(bytes);
}

void ProtoWriter::packed_fixed64(std::uint32_t field, const std::uint64_t* values, std::size_t n) {
  tag(field, 2);
  varint(n * 8);
  for (std::size_t i = 0; i < n; ++i) fixed64(values[i]);
}

void ProtoWriter::packed_double(std::uint32_t field, const double* values, std::size_t n) {
  tag(field, 2);
  varint(n * 8);
  for (std::size_t i = 0; i < n; ++i) fixed64(std::bit_cast<std::uint64_t>(values[i]));
}

}  // namespace zelto::otlp_wire
