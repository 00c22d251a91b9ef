// Stored index keys: a key that reads back is written again as a key that reads back the same,
// and two keys read one after the other sort bytewise as their values collate in the query
// language (which is what lets an ordinary SQLite index walk them in order).
#include <algorithm>

#include "backend_sqlite3/schema/index_value.h"
#include "harness.h"
#include "types/value/value_json.h"
#include "types/value/value_ord.h"
#include "value_util.h"

namespace {
using namespace zelto;
using backend_sqlite3::EncodedIndexValue;
using backend_sqlite3::IndexKeyValue;

bool same_key(const IndexKeyValue& a, const IndexKeyValue& b) {
  if (a.is_missing() || b.is_missing()) return a.is_missing() == b.is_missing();
  return fuzz::same_value(*a.get(), *b.get());
}

std::string describe(const IndexKeyValue& v) {
  if (v.is_missing()) return "MISSING";
  return types::to_json_string(*v.get()) + " (kind " + std::to_string(static_cast<int>(v.get()->kind())) + ")";
}

int sign(std::strong_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

int byte_order(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  return sign(std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end()));
}
}  // namespace

ZELTO_FUZZ_TARGET(index_value) {
  auto in = fuzz::bytes(data, size);
  std::optional<std::pair<IndexKeyValue, std::vector<std::uint8_t>>> previous;
  for (int n = 0; n < 64 && !in.empty(); ++n) {
    auto r = EncodedIndexValue::from_vec(in);
    if (!r) break;
    auto& [value, rest] = *r;
    FUZZ_CHECK(rest.size() < in.size());
    auto key = EncodedIndexValue::to_vec(value);
    auto back = EncodedIndexValue::from_vec(key);
    FUZZ_CHECK_MSG(back.has_value(), fuzz::hex(key));
    FUZZ_CHECK_MSG(back->second.empty(), fuzz::hex(key));
    FUZZ_CHECK_MSG(same_key(back->first, value),
                   fuzz::hex(key) + ": " + describe(value) + " vs " + describe(back->first));
    FUZZ_CHECK(EncodedIndexValue::to_vec(back->first) == key);
    // A number is read only in the form the writer gives it.
    if (!value.is_missing() && value.get()->is_number())
      FUZZ_CHECK_MSG(std::ranges::equal(in.first(in.size() - rest.size()), key), fuzz::hex(in));
    if (previous && !previous->first.is_missing() && !value.is_missing()) {
      int want = sign(types::zql_collate(*previous->first.get(), *value.get()));
      FUZZ_CHECK_MSG(byte_order(previous->second, key) == want,
                     fuzz::hex(previous->second) + " vs " + fuzz::hex(key));
    }
    previous.emplace(std::move(value), std::move(key));
    in = rest;
  }
  return 0;
}
