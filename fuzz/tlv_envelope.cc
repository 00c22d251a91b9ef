// TLV envelopes from outside: the strict and lenient readers, the header reader on a slice and
// on a stream, envelopes back to back, validation and the packaging layers. Whatever reads back
// must read back the same after being written again.
#include "harness.h"
#include "tlv/envelope.h"
#include "tlv/packaging.h"

namespace {

using namespace zelto;

template <class S, class T>
void check_rewrite(const tlv::InnerTLV<S, T>& t, std::size_t consumed) {
  auto again = tlv::encode_to_vec(t);
  // Readers take padded numbers; the writer always uses the shortest form.
  FUZZ_CHECK(again.size() <= consumed);
  FUZZ_CHECK(again.size() == t.to_header().encoded_len() + t.value.size());
  auto back = tlv::decode_from<S, T>(std::span<const std::uint8_t>(again));
  FUZZ_CHECK_MSG(back.has_value(), fuzz::hex(again));
  FUZZ_CHECK_MSG(*back == t, t.debug() + " vs " + back->debug());
  (void)t.debug();
}

}  // namespace

ZELTO_FUZZ_TARGET(tlv_envelope) {
  auto in = fuzz::bytes(data, size);

  auto raw = tlv::decode_lenient(in);
  auto strict = tlv::decode_strict(in);
  auto header = tlv::decode_header<tlv::RawTag<tlv::SemanticTag>, tlv::RawTag<tlv::TypeTag>>(in);
  // The envelope readers and the header reader agree on the header.
  if (raw) {
    FUZZ_CHECK(header.has_value());
    FUZZ_CHECK(header->first == raw->to_header());
    std::size_t consumed = header->second + raw->value.size();
    FUZZ_CHECK(consumed <= size);
    check_rewrite(*raw, consumed);
    auto validated = tlv::validate(raw->clone());
    // Strict reading is lenient reading followed by validation.
    FUZZ_CHECK(validated.has_value() == strict.has_value());
    if (validated) FUZZ_CHECK(*validated == *strict);
    auto unpacked = tlv::unpackage_borrowed(*raw);
    if (unpacked) {
      FUZZ_CHECK(unpacked->type_tags.size() == std::min<std::size_t>(raw->type_tags.size(), 1));
      auto in_place = raw->clone();
      auto r = tlv::unpackage(in_place);
      FUZZ_CHECK(r.has_value());
      FUZZ_CHECK(in_place == *unpacked);
    }
  } else {
    FUZZ_CHECK(!strict.has_value());
  }
  if (strict) check_rewrite(*strict, size);

  // The stream header reader reads what the slice reader reads.
  bev64::Cursor cursor(in);
  auto streamed = tlv::decode_header_from_reader<tlv::RawTag<tlv::SemanticTag>, tlv::RawTag<tlv::TypeTag>>(cursor);
  FUZZ_CHECK(streamed.has_value() == header.has_value());
  if (streamed) FUZZ_CHECK(streamed->first == header->first && streamed->second == header->second);

  // Back to back: every envelope is the lenient reading of what is left.
  auto rest = in;
  auto many = tlv::decode_multiple_with_len(in);
  int count = 0;
  while (auto item = many.next()) {
    if (!*item) break;
    auto& [t, len] = **item;
    FUZZ_CHECK(len <= rest.size());
    auto one = tlv::decode_lenient(rest);
    FUZZ_CHECK(one.has_value() && *one == t);
    rest = rest.subspan(len);
    if (++count > 10000) break;
  }
  return 0;
}
