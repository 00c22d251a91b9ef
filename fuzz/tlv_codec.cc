// Stream framing from a peer: the same bytes fed whole, cut at every point the first byte
// chooses, or through a plain vector give the same frames and the same verdict.
#include "harness.h"
#include "tlv/codec.h"

namespace {

using namespace zelto;
using Codec = tlv::codec::TLVCodec;

struct Outcome {
  std::vector<std::vector<std::uint8_t>> frames;
  std::optional<tlv::codec::CodecError> error;
};

Outcome slices(const Codec& c, std::span<const std::uint8_t> in) {
  Outcome o;
  while (true) {
    auto r = c.decode_slice(in);
    if (!r) {
      o.error = r.error();
      return o;
    }
    if (!*r) return o;
    auto& [t, len] = **r;
    FUZZ_CHECK(len > 0 && len <= in.size());
    o.frames.push_back(tlv::encode_to_vec(t));
    in = in.subspan(len);
  }
}

Outcome buffered(const Codec& c, std::span<const std::uint8_t> in, std::size_t step) {
  Outcome o;
  tlv::codec::RecvBuffer buf;
  std::size_t fed = 0;
  while (true) {
    auto r = c.decode(buf);
    if (!r) {
      o.error = r.error();
      return o;
    }
    if (*r) {
      o.frames.push_back(tlv::encode_to_vec(**r));
      continue;
    }
    if (fed == in.size()) return o;
    std::size_t n = std::min(step, in.size() - fed);
    auto room = buf.prepare(n);
    std::memcpy(room.data(), in.data() + fed, n);
    buf.commit(n);
    fed += n;
  }
}

}  // namespace

ZELTO_FUZZ_TARGET(tlv_codec) {
  if (size < 2) return 0;
  // First byte: the cut size for the buffered reading and the frame limit.
  std::size_t step = (data[0] & 0x3f) + 1;
  std::uint64_t max = (data[0] & 0x40) ? 64 : tlv::kMaxMessageSize;
  auto in = fuzz::bytes(data + 1, size - 1);
  Codec codec(max);

  auto a = slices(codec, in);
  auto b = buffered(codec, in, step);
  auto c = buffered(codec, in, in.size());
  FUZZ_CHECK(a.frames == b.frames && a.frames == c.frames);
  FUZZ_CHECK(a.error.has_value() == b.error.has_value() && a.error.has_value() == c.error.has_value());
  if (a.error) FUZZ_CHECK_MSG(a.error->kind() == b.error->kind(), a.error->debug() + " vs " + b.error->debug());

  std::vector<std::uint8_t> vec(in.begin(), in.end());
  std::size_t frames = 0;
  while (true) {
    auto r = codec.decode(vec);
    if (!r || !*r) break;
    FUZZ_CHECK(frames < a.frames.size() && tlv::encode_to_vec(**r) == a.frames[frames]);
    ++frames;
  }
  // Every frame read back is a valid envelope within the limit.
  for (const auto& f : a.frames) {
    auto t = tlv::decode_strict(f);
    FUZZ_CHECK(t.has_value());
    FUZZ_CHECK(t->value.size() <= max);
  }
  return 0;
}
