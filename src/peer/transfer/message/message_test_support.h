// For the tests of the messages peers exchange: attachment ids and the frames a peer may send,
// built by hand so that a test can write what our encoder never would.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cbor/writer.h"
#include "tlv/envelope.h"
#include "tlv/types.h"
#include "types/ids/attachment_id.h"

namespace zelto::peer::transfer::message::testing {

// A BLAKE3 attachment id: a two-byte header (type tag 17, 32 digest bytes), then 32 bytes of `fill`.
inline std::vector<std::uint8_t> id_bytes(std::uint8_t fill = 7) {
  std::vector<std::uint8_t> b{0x45, 0x41};
  b.resize(34, fill);
  return b;
}
inline types::AttachmentId attachment_id(std::uint8_t fill = 7) {
  return *types::AttachmentId::from_bytes(id_bytes(fill));
}

// `value` in an envelope with the single type tag `tag`.
inline std::vector<std::uint8_t> frame(std::span<const std::uint8_t> value, tlv::TypeTag tag = tlv::TypeTag::CBOR) {
  tlv::TLV t(std::nullopt, {tag}, std::vector<std::uint8_t>(value.begin(), value.end()));
  return tlv::encode_to_vec(t);
}
inline std::vector<std::uint8_t> cbor_frame(const std::function<void(cbor::Writer&)>& write) {
  cbor::Writer w;
  write(w);
  return frame(w.data());
}
inline std::vector<std::uint8_t> json_frame(std::string_view json) {
  return frame(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()), tlv::TypeTag::JSON);
}

// Python for the cbor2 oracle: `frame_value(hex_line)` reads one of our frames (the single type tag CBOR, a
// BEV64 length), checks that cbor2 writes what it read back to the same bytes, and returns it.
inline constexpr std::string_view kPythonFrameValue = R"(
import sys, cbor2
def frame_value(line):
    f = bytes.fromhex(line)
    assert f[0] == 0x25, 'type tag byte'
    # BEV64 length: trailing zero bits of the first byte count the bytes that follow
    first = f[1]
    extra = (first & -first).bit_length() - 1
    n = first >> (extra + 1)
    for b in f[2:2 + extra]:
        n = (n << 8) | b
    value = f[2 + extra:]
    assert len(value) == n, 'length'
    o = cbor2.loads(value)
    assert cbor2.dumps(o) == value, 'canonical'
    return o
)";

// The non-empty lines of a tool's output.
inline std::vector<std::string> lines(const std::string& out) {
  std::vector<std::string> v;
  for (std::size_t pos = 0, next; pos < out.size(); pos = next + 1) {
    next = out.find('\n', pos);
    if (next == std::string::npos) next = out.size();
    if (next > pos) v.push_back(out.substr(pos, next - pos));
  }
  return v;
}

}  // namespace zelto::peer::transfer::message::testing
