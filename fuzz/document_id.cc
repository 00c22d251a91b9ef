// Document ids from peers, storage and hosts (text, CBOR, envelope, stored bytes): an id that
// is accepted (from text, only UTF-8 text) is accepted again, equal, from its stored bytes and
// from its Value.
#include "harness.h"
#include "types/ids/document_id.h"
#include "value_util.h"

namespace {
using namespace zelto;

// Strict decoder: the lead byte gives the length, continuation bytes are folded into a code point,
// and its range is checked last. Empty text passes.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // 0xE2 >> 4 is 14, so three bytes; a stray continuation byte such as 0x80 matches no pattern
    // and gets 0.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Must precede the loop below, which reads up to s[i + n - 1].
    if (n == 0 || i + n > s.size()) return false;
    // The mask strips the length bits: for n = 3 it is 0x0f, so E2 82 AC folds as 0x2, 0x82,
    // 0x20AC.
    std::uint32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Refuses overlong forms (C0 80 folds to 0, below 0x80), surrogates and values past 0x10ffff.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n;
  }
  return true;
}

void check_id(const types::DocumentId& id) {
  (void)id.to_string();
  (void)id.to_query_compatible(true);
  auto stored = types::DocumentId::from_untrusted_tlv(id.bytes());
  FUZZ_CHECK_MSG(stored.has_value(), stored.error().message + " for " + fuzz::hex(id.bytes()));
  FUZZ_CHECK(*stored == id);
  auto view = types::DocumentIdView::from_bytes(id.bytes());
  FUZZ_CHECK(view.has_value());
  types::Value v = id.to_value();
  // The borrowed view and the owning id must yield the same Value.
  FUZZ_CHECK(fuzz::same_value(view->to_value(), v));
  auto from_value = types::DocumentId::try_from_value(v);
  FUZZ_CHECK_MSG(from_value.has_value(), from_value.error().to_string());
  FUZZ_CHECK(*from_value == id);
}
}  // namespace

ZELTO_FUZZ_TARGET(document_id) {
  if (size < 1) return 0;
  auto in = fuzz::bytes(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto text = fuzz::text(data + 1, size - 1);
      auto id = types::DocumentId::try_from_untrusted_str(text);
      if (!id) break;
      FUZZ_CHECK_MSG(valid_utf8(text), fuzz::hex(in));
      check_id(*id);
      break;
    }
    case 1: {
      auto id = types::DocumentId::try_from_untrusted_cbor(in);
      if (id) check_id(*id);
      break;
    }
    case 2: {
      auto id = types::DocumentId::from_untrusted_tlv(in);
      if (id) {
        check_id(*id);
        // Reads the input itself, whereas check_id only views id.bytes().
        auto view = types::DocumentIdView::from_bytes(in);
        FUZZ_CHECK(view.has_value());
      }
      break;
    }
    default: {
      auto view = types::DocumentIdView::from_bytes(in);
      if (view) {
        (void)view->debug();
        // Whatever the view accepts must therefore also pass from_untrusted_tlv once owned.
        check_id(view->to_owned());
      }
      break;
    }
  }
  return 0;
}
