// Archived Values from outside, through the validating reader: what validates is read in
// place (fields, CBOR and JSON written without rebuilding) consistently with the rebuilt
// Value, and the rebuilt Value archived again validates and rebuilds the same.
#include <algorithm>

#include "archive/archive.h"
#include "harness.h"
#include "types/value/archived_value.h"
#include "types/value/value_json.h"
#include "value_util.h"

namespace {
using namespace zelto;

void touch(types::ArchivedValue v, int depth) {
  if (depth > 200) return;
  (void)v.old_builder_is_truthy();
  switch (v.kind()) {
    case types::ValueKind::Array:
      for (std::uint32_t i = 0; i < v.size(); ++i) touch(v.element(i), depth + 1);
      break;
    case types::ValueKind::Object:
      for (std::uint32_t i = 0; i < v.size(); ++i) {
        auto e = v.entry(i);
        auto found = v.get_field(e.key());
        FUZZ_CHECK(found.has_value());
        touch(e.value(), depth + 1);
      }
      break;
    default:
      break;
  }
}
}  // namespace

ZELTO_FUZZ_TARGET(archived_value) {
  auto in = fuzz::bytes(data, size);
  auto view = archive::access<types::Value>(in);
  if (!view) return 0;
  types::Value v = view->to_value();
  touch(*view, 0);
  // In-place writers give the rebuilt value's bytes.
  cbor::Writer w;
  types::write_cbor(w, *view);
  FUZZ_CHECK(std::ranges::equal(w.data(), types::to_cbor_bytes(v)));
  std::string json;
  types::append_json(json, *view);
  FUZZ_CHECK(json == types::to_json_string(v));

  auto again = archive::to_archive(v);
  FUZZ_CHECK(again.has_value());
  auto back = archive::from_archive<types::Value>(*again);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(fuzz::same_value(*back, v));
  fuzz::cbor_round_trip(v);
  return 0;
}
