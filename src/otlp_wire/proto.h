#pragma once
// A protobuf writer for the few messages of the OTLP exports. Each
// nested message is written into a buffer of its own and then appended,
// length-delimited, to its parent.
#include <cstdint>
#include <string>
#include <string_view>

namespace zelto::otlp_wire {

class ProtoWriter {
 public:
  void varint_field(std::uint32_t field, std::uint64_t value);
  void fixed64_field(std::uint32_t field, std::uint64_t value);
  void double_field(std::uint32_t field, double value);
  void bytes_field(std::uint32_t field, std::string_view bytes);  // also strings and messages
  void message_field(std::uint32_t field, const ProtoWriter& message) { bytes_field(field, message.bytes()); }
  // Packed repeated fields.
  void packed_fixed64(std::uint32_t field, const std::uint64_t* values, std::size_t n);
  void packed_double(std::uint32_t field, const double* values, std::size_t n);

  const std::string& bytes() const noexcept { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  void tag(std::uint32_t field, std::uint32_t wire_type) { varint((std::uint64_t{field} << 3) | wire_type); }
  void varint(std::uint64_t v);
  void fixed64(std::uint64_t v);
  std::string out_;
};

}  // namespace zelto::otlp_wire
