// The pull CBOR reader on bytes from outside, with the option sets the system uses: walking
// item by item, skipping and taking raw items must agree on where an item ends and whether
// it is well formed, and a raw item read again on its own is the same item.
#include "cbor/reader.h"
#include "harness.h"

namespace {

using namespace zelto;

// Walks one top-level item with next(); returns its end offset, or nothing on an error.
std::optional<std::size_t> walk(cbor::Reader& r) {
  std::size_t open = 0;
  do {
    auto item = r.next();
    if (!item) return std::nullopt;
    switch (item->type) {
      case cbor::Type::Array:
      case cbor::Type::Map:
        ++open;
        break;
      case cbor::Type::End:
        if (open == 0) FUZZ_CHECK(false);
        --open;
        break;
      case cbor::Type::Bytes:
      case cbor::Type::Text: {
        std::vector<std::uint8_t> joined;
        item->append_to(joined);
        if (!item->indefinite) FUZZ_CHECK(joined.size() == item->data.size());
        (void)cbor::describe(*item);
        break;
      }
      default:
        (void)item->as_i128();
        (void)cbor::describe(*item);
        break;
    }
  } while (open != 0);
  return r.position();
}

void check(std::span<const std::uint8_t> in, cbor::ReadOptions opts) {
  cbor::Reader walker(in, opts);
  std::optional<std::size_t> walked;
  if (opts.skip_tags) walked = walk(walker);

  cbor::Reader skipper(in, opts);
  auto skipped = skipper.skip();
  cbor::Reader rawer(in, opts);
  auto raw = rawer.read_raw();
  FUZZ_CHECK(skipped.has_value() == raw.has_value());
  if (!raw) {
    if (opts.skip_tags) FUZZ_CHECK(!walked.has_value());
    return;
  }
  FUZZ_CHECK(skipper.position() == raw->size() && rawer.position() == raw->size());
  FUZZ_CHECK(raw->data() == in.data());
  if (opts.skip_tags) FUZZ_CHECK(walked.has_value() && *walked == raw->size());
  // The raw item on its own reads as one whole item.
  cbor::Reader again(*raw, opts);
  auto raw2 = again.read_raw();
  FUZZ_CHECK(raw2.has_value() && raw2->size() == raw->size());
  FUZZ_CHECK(again.finish().has_value());
}

}  // namespace

ZELTO_FUZZ_TARGET(cbor_reader) {
  auto in = fuzz::bytes(data, size);
  check(in, {});
  check(in, {.max_depth = 127, .skip_tags = false, .strict_keys = true, .validate_utf8 = true});
  check(in, {.max_depth = 8, .skip_tags = true, .strict_keys = false, .validate_utf8 = false});
  // Typed reads never fail in a way other than an error value.
  cbor::Reader typed(in);
  (void)typed.read_u64();
  cbor::Reader typed2(in);
  (void)typed2.read_f64();
  cbor::Reader typed3(in);
  (void)typed3.read_text_owned();
  return 0;
}
