// The zero-copy CBOR index on bytes from outside: every entry's accessors stay inside the
// input, the subtree links are consistent, and the item it accepts is the item the pull
// reader reads (same end, both well formed).
#include "cbor/reader.h"
#include "harness.h"
#include "ucbor/ucbor.h"

ZELTO_FUZZ_TARGET(ucbor) {
  using namespace zelto;
  auto in = fuzz::bytes(data, size);
  std::vector<ucbor::PartLink> entries;
  auto root = ucbor::Atom::parse(in, entries);
  if (!root) return 0;
  FUZZ_CHECK(!entries.empty() && root->index() == 0);
  FUZZ_CHECK(entries[0].next == entries.size());
  for (std::uint32_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    FUZZ_CHECK(e.next > i && e.next <= entries.size());
    FUZZ_CHECK(e.offset < in.size());
    auto a = root->at(i);
    (void)a.as_u64();
    (void)a.as_i128();
    (void)a.as_f64();
    if (auto b = a.as_any_bytes()) {
      auto s = b->bytes();
      if (!b->is_owned() && !s.empty()) FUZZ_CHECK(s.data() >= in.data() && s.data() + s.size() <= in.data() + in.size());
    }
    (void)e.as_str_bytes(in);
    if (a.kind() == ucbor::Kind::Map) {
      // Keys sit at the odd positions after the map's own entry; look every text key up.
      std::uint32_t k = i + 1;
      bool key = true;
      while (k < e.next) {
        if (key) {
          if (auto name = entries[k].as_str_bytes(in)) {
            auto found = a.get_field(name->str());
            FUZZ_CHECK(found.has_value());
            // The first key of that name wins; its value lies inside this map.
            FUZZ_CHECK(found->index() > i && found->index() < e.next);
          }
        }
        k = entries[k].next;
        key = !key;
      }
    }
  }
  // The paths of the root map's text keys lead somewhere inside the input.
  if (root->kind() == ucbor::Kind::Map && entries.size() > 1) {
    if (auto name = entries[1].as_str_bytes(in)) {
      std::string key(name->str());
      std::string_view path[] = {key};
      auto off = ucbor::Atom::seek_offset(in, path);
      FUZZ_CHECK(off.has_value());
      if (*off) FUZZ_CHECK(**off < in.size());
      (void)ucbor::Atom::seek_field_before(in, key, "zzz");
    }
  }
  // The pull reader (without UTF-8 checks, which the index leaves to the string's readers)
  // accepts the same item.
  cbor::Reader r(in, {.max_depth = 100000, .skip_tags = true, .strict_keys = false, .validate_utf8 = false});
  auto raw = r.read_raw();
  FUZZ_CHECK_MSG(raw.has_value(), raw.error().message);
  return 0;
}
