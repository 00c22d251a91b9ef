// Order-preserving keys from storage: a value that reads back is written again (plain and
// number mode) and reads back the same; the writer's bytes for it are stable.
#include "harness.h"
#include "ordkey/de.h"
#include "ordkey/se.h"
#include "value_util.h"

namespace {
using namespace zelto;

std::vector<std::uint8_t> key_of(const types::Value& v, bool number_mode) {
  std::vector<std::uint8_t> out;
  ordkey::se::append_value_key(out, v, number_mode);
  return out;
}
}  // namespace

ZELTO_FUZZ_TARGET(ordkey) {
  auto in = fuzz::bytes(data, size);
  ordkey::de::Deserializer de(in);
  for (int n = 0; n < 64 && !de.empty(); ++n) {
    auto before = de.remaining().size();
    auto v = de.deserialize_any();
    if (!v) break;
    FUZZ_CHECK(de.remaining().size() < before);
    FUZZ_CHECK(!fuzz::has_non_finite(*v));
    auto plain = key_of(*v, false);
    auto back = ordkey::de::from_slice(plain);
    FUZZ_CHECK_MSG(back.has_value(), fuzz::hex(plain));
    FUZZ_CHECK_MSG(fuzz::same_value(*back, *v), fuzz::hex(plain));
    // Number mode puts every number on one scale; it reads back as the canonical kind, whose
    // key is the same.
    auto numeric = key_of(*v, true);
    auto nback = ordkey::de::from_slice(numeric);
    FUZZ_CHECK_MSG(nback.has_value(), fuzz::hex(numeric));
    FUZZ_CHECK(key_of(*nback, true) == numeric);
  }
  return 0;
}
