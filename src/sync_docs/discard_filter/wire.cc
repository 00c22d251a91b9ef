// The version-1 wire form of discard filters.
#include <array>
#include <bitset>
#include <optional>

#include <fmt/format.h>

#include "sync_docs/discard_filter/discard_filter.h"
#include "sync_docs/discard_filter/doc_filter.h"

namespace zelto::sync_docs::discard_filter {

namespace {

// Evaluates the expression once and, on failure, returns its error from the enclosing function; a
// value held on success is dropped. The enclosing function or lambda must therefore return a
// std::expected with the same error type, and code that needs the value keeps the result in a
// variable and tests it by hand.
#define ZELTO_FILTER_TRY(expr)                                     \
  do {                                                             \
    if (auto _r = (expr); !_r) return std::unexpected(std::move(_r.error())); \
  } while (false)

// One pass over a map whose head was read: `on_key(index)` reads the value of the known key with
// that index in `names`; unknown keys (and keys that are not text) are skipped; a known key
// given twice fails with "duplicate field". Returns the set of keys seen.
template <std::size_t N, class F>
std::expected<std::bitset<N>, cbor::Error> read_fields(cbor::Reader& r, const std::array<std::string_view, N>& names,
                                                       F&& on_key) {
  // The head must already be consumed. Each round reads one key and exactly one value, so `on_key`
  // has to consume its whole value: anything left over would be taken for the next key.
  std::bitset<N> seen;
  for (;;) {
    auto key = r.next();
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->type == cbor::Type::End) return seen;
    // N lies outside `names` and marks a key that is not known.
    std::size_t index = N;
    if (key->type == cbor::Type::Text) {
      const std::string k = key->text();
      for (std::size_t i = 0; i < N; ++i)
        if (names[i] == k) index = i;
    } else {
      // Only the head of this key was read, and the key may itself be a container. The rest of it
      // has to go first, so that the skip below lands on the value.
      ZELTO_FILTER_TRY(r.skip_rest(*key));
    }
    if (index == N) {
      ZELTO_FILTER_TRY(r.skip());
      continue;
    }
    // Tested before `on_key` runs, so a repeated key cannot overwrite the value read first.
    if (seen.test(index)) return std::unexpected(cbor::duplicate_field(names[index]));
    seen.set(index);
    ZELTO_FILTER_TRY(on_key(index));
  }
}

// Complements read_fields, which accepts a map with absent keys. The first gap in the order of
// `names` is reported, whatever the order on the wire: an empty map read with {"b", "k"} fails on
// "b". Callers with optional keys leave this check out.
template <std::size_t N>
cbor::Result require_all(const std::bitset<N>& seen, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i)
    if (!seen.test(i)) return std::unexpected(cbor::missing_field(names[i]));
  return {};
}

// Looks at the head alone; the entries stay in the reader for read_fields.
cbor::Result expect_map(const cbor::Item& head, std::string_view expected) {
  if (head.type != cbor::Type::Map) return std::unexpected(cbor::invalid_type(cbor::describe(head), expected));
  return {};
}

// Takes the head from the caller because the loop over the sequence must read it first to
// recognise the end of the array.
std::expected<Bloom, cbor::Error> read_bloom(cbor::Reader& r, const cbor::Item& head) {
  ZELTO_FILTER_TRY(expect_map(head, "struct Bloom"));
  static constexpr std::array<std::string_view, 2> kNames = {"b", "k"};
  Bloom b;
  auto seen = read_fields(r, kNames, [&](std::size_t i) -> cbor::Result {
    // The index is the position in kNames: 0 is "b" and 1 is "k". Reordering the names means
    // reordering these branches.
    if (i == 0) return cbor::decode(r, b.bits);
    return cbor::decode(r, b.k);
  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  ZELTO_FILTER_TRY(require_all(*seen, kNames));
  return b;
}

// Reads the flags from a map of named booleans or, inside a record only, from an array by
// position. Both forms go through `slots`, whose order must match kNames below: "m" and array
// position 0 set the same flag.
std::expected<MetadataDiscardFlags, cbor::Error> read_flags(cbor::Reader& r, const cbor::Item& head,
                                                            FilterSource source) {
  MetadataDiscardFlags f;
  bool* slots[] = {&f.receiver_discards_remote_summaries, &f.receiver_discards_remote_id_subs,
                   &f.sender_discards_remote_summaries};
  // A stored array does not enter this branch and fails in expect_map below.
  if (head.type == cbor::Type::Array && source == FilterSource::InRecord) {
    for (std::size_t i = 0;; ++i) {
      auto elem = r.next();
      if (!elem) return std::unexpected(std::move(elem.error()));
      // A short array is accepted: [true] sets the first flag and leaves the other two as they
      // were initialised.
      if (elem->type == cbor::Type::End) return f;
      if (i >= 3) {
        // A definite array reports its declared length, so five elements give 5. An indefinite one
        // has no declared length and reports the elements met so far, which is 4 here.
        std::uint64_t count = head.indefinite ? i + 1 : head.arg;
        return std::unexpected(cbor::invalid_length(count, "3 elements in sequence"));
      }
      // The element's head is already consumed, so it is handed to the decoder along with the
      // reader.
      ZELTO_FILTER_TRY(cbor::decode(r, *elem, *slots[i]));
    }
  }
  ZELTO_FILTER_TRY(expect_map(head, "struct VersionedFlags"));
  static constexpr std::array<std::string_view, 3> kNames = {"m", "i", "u"};
  // No require_all follows, because write_flags leaves out every flag that is false; an absent key
  // is normal input.
  auto seen = read_fields(r, kNames, [&](std::size_t i) { return cbor::decode(r, *slots[i]); });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return f;
}

constexpr std::array<std::string_view, 2> kScopeVariants = {"e", "f"};

// GCC 12 at -O1 reports the filter alternative of a scope built as Everything as maybe
// uninitialised when the scope moves into the result; it is never read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Accepts the text "e", a map from "e" to null or undefined, and a map from "f" to a filter. The
// map must hold exactly one entry.
std::expected<Scope, cbor::Error> read_scope(cbor::Reader& r, const cbor::Item& head) {
  if (head.type == cbor::Type::Text) {
    const std::string name = head.text();
    if (name == "e") return Scope(Everything{});
    // A bare "f" names a known variant but carries no filter, so it gets a different error from an
    // unknown name.
    if (name == "f") return std::unexpected(cbor::invalid_type("unit variant", "newtype variant"));
    return std::unexpected(cbor::unknown_variant(name, kScopeVariants));
  }
  if (head.type != cbor::Type::Map) return std::unexpected(cbor::invalid_type(cbor::describe(head), "enum VersionedScope"));
  // A definite map shows a wrong size in its head. For an indefinite one the size is known only
  // after the value, which is why `close` checks again.
  if (!head.indefinite && head.arg != 1) return std::unexpected(cbor::invalid_length(head.arg, "map with a single key"));
  auto key = r.next();
  if (!key) return std::unexpected(std::move(key.error()));
  // An empty indefinite map also ends up here, since its first item is End and not text.
  if (key->type != cbor::Type::Text)
    return std::unexpected(cbor::invalid_type(cbor::describe(*key), "variant identifier"));
  const std::string name = key->text();
  // The map holds this one entry only.
  auto close = [&]() -> cbor::Result {
    // Consumes the End item for definite maps too, which leaves the reader just behind the map for
    // the caller. Any other item means a second entry, hence the length 2.
    auto end = r.next();
    if (!end) return std::unexpected(std::move(end.error()));
    if (end->type != cbor::Type::End) return std::unexpected(cbor::invalid_length(2, "map with a single key"));
    return {};
  };
  if (name == "f") {
    auto value = r.next();
    if (!value) return std::unexpected(std::move(value.error()));
    // An indefinite map can end right after its key; without this test End would be passed on as
    // the head of a filter.
    if (value->type == cbor::Type::End) return std::unexpected(cbor::unexpected_end(*value));
    auto filter = DocFilter::read_cbor(r, *value);
    if (!filter) return std::unexpected(std::move(filter.error()));
    ZELTO_FILTER_TRY(close());
    return Scope(std::move(*filter));
  }
  if (name == "e") {
    auto value = r.next();
    if (!value) return std::unexpected(std::move(value.error()));
    // The variant has no content, so only an empty value may stand beside its name.
    if (value->type != cbor::Type::Null && value->type != cbor::Type::Undefined)
      return std::unexpected(cbor::invalid_type(cbor::describe(*value), "unit variant"));
    ZELTO_FILTER_TRY(close());
    return Scope(Everything{});
  }
  return std::unexpected(cbor::unknown_variant(name, kScopeVariants));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Writes only the flags that are set. The head must announce exactly the entries that follow, so
// it adds up the same three booleans that are tested below: with the first and third set it
// announces 2, then come "m" and "u". With none set the result is an empty map.
void write_flags(cbor::Writer& w, const MetadataDiscardFlags& f) {
  w.map(int{f.receiver_discards_remote_summaries} + int{f.receiver_discards_remote_id_subs} +
        int{f.sender_discards_remote_summaries});
  if (f.receiver_discards_remote_summaries) {
    w.text("m");
    w.boolean(true);
  }
  if (f.receiver_discards_remote_id_subs) {
    w.text("i");
    w.boolean(true);
  }
  if (f.sender_discards_remote_summaries) {
    w.text("u");
    w.boolean(true);
  }
}

}  // namespace

void DocFilter::write_cbor(cbor::Writer& w) const {
  // The count has to match the keys written below. The outer "b" holds the array of blooms, while
  // the "b" inside each element holds that bloom's bits.
  w.map(5);
  w.text("b");
  w.array(blooms_.size());
  for (const auto& b : blooms_) {
    w.map(2);
    w.text("b");
    w.bytes(b.bits);
    w.text("k");
    w.u64(b.k);
  }
  w.text("e");
  w.f64(desired_error_prob_);
  w.text("t");
  w.u64(est_insertions_);
  w.text("i");
  w.u64(inserts_);
  w.text("c");
  w.u64(capacity_);
}

// Collects the fields in locals, so the keys may come in any order, and builds the filter only at
// the end.
std::expected<DocFilter, cbor::Error> DocFilter::read_cbor(cbor::Reader& r, const cbor::Item& head) {
  ZELTO_FILTER_TRY(expect_map(head, "struct BloomFilter"));
  static constexpr std::array<std::string_view, 5> kNames = {"b", "e", "t", "i", "c"};
  std::vector<Bloom> blooms;
  double error = 0;
  std::uint64_t est = 0, inserts = 0, capacity = 0;
  auto seen = read_fields(r, kNames, [&](std::size_t i) -> cbor::Result {
    switch (i) {
      case 0: {
        auto h = r.next();
        if (!h) return std::unexpected(std::move(h.error()));
        if (auto e = cbor::expect_array(*h, "a sequence"); !e) return e;
        // Runs until End, which serves definite and indefinite arrays alike; an empty array leaves
        // `blooms` empty.
        for (;;) {
          auto elem = r.next();
          if (!elem) return std::unexpected(std::move(elem.error()));
          if (elem->type == cbor::Type::End) return {};
          auto b = read_bloom(r, *elem);
          if (!b) return std::unexpected(std::move(b.error()));
          blooms.push_back(std::move(*b));
        }
      }
      case 1: return cbor::decode(r, error);
      case 2: return cbor::decode(r, est);
      case 3: return cbor::decode(r, inserts);
      default: return cbor::decode(r, capacity);
    }
  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  // With all five keys proven present, the zeros the locals start with cannot pass for values from
  // the wire.
  ZELTO_FILTER_TRY(require_all(*seen, kNames));
  return from_wire(std::move(blooms), error, est, inserts, capacity);
}

std::string MetadataDiscardFlags::debug() const {
  // Doubled braces are how fmt prints a single literal brace.
  return fmt::format(
      "MetadataDiscardFlags {{ receiver_discards_remote_summaries: {}, receiver_discards_remote_id_subs: {}, "
      "sender_discards_remote_summaries: {} }}",
      receiver_discards_remote_summaries, receiver_discards_remote_id_subs, sender_discards_remote_summaries);
}

bool Scope::may_contain(std::string_view collection, std::span<const std::uint8_t> doc_id) const {
  // A scope without a filter covers everything, so the answer is then true for any document.
  if (const auto* f = filter()) return f->may_contain(collection, doc_id);
  return true;
}

void MetadataDiscardFilter::write_cbor(cbor::Writer& w) const {
  w.map(2);
  w.text("a");
  write_flags(w, flags);
  w.text("s");
  // A filter goes out as a one-entry map, its absence as the bare text "e". read_scope understands
  // both.
  if (const auto* f = scope.filter()) {
    w.map(1);
    w.text("f");
    f->write_cbor(w);
  } else {
    w.text("e");
  }
}

std::vector<std::uint8_t> MetadataDiscardFilter::to_cbor() const {
  cbor::Writer w;
  write_cbor(w);
  return w.take();
}

// Reads the pair of flags and scope from a map or, inside a record only, from an array of exactly
// two elements. `source` is passed on to read_flags, so the array form is allowed or refused at
// both levels together.
std::expected<MetadataDiscardFilter, cbor::Error> MetadataDiscardFilter::read_cbor(cbor::Reader& r,
                                                                                   const cbor::Item& head,
                                                                                   FilterSource source) {
  MetadataDiscardFilter out;
  if (head.type == cbor::Type::Array && source == FilterSource::InRecord) {
    std::size_t i = 0;
    for (;; ++i) {
      auto elem = r.next();
      if (!elem) return std::unexpected(std::move(elem.error()));
      if (elem->type == cbor::Type::End) break;
      if (i == 0) {
        auto f = read_flags(r, *elem, source);
        if (!f) return std::unexpected(std::move(f.error()));
        out.flags = *f;
      } else if (i == 1) {
        auto s = read_scope(r, *elem);
        if (!s) return std::unexpected(std::move(s.error()));
        out.scope = std::move(*s);
      } else {
        std::uint64_t count = head.indefinite ? i + 1 : head.arg;
        return std::unexpected(cbor::invalid_length(count, "2 elements in sequence"));
      }
    }
    // Unlike the flags, a short array is refused here: with one element the error reports length
    // 1.
    if (i < 2) return std::unexpected(cbor::invalid_length(i, "struct VersionedFilter with 2 elements"));
    return out;
  }
  ZELTO_FILTER_TRY(expect_map(head, "struct VersionedFilter"));
  static constexpr std::array<std::string_view, 2> kNames = {"a", "s"};
  auto seen = read_fields(r, kNames, [&](std::size_t i) -> cbor::Result {
    // read_flags and read_scope expect a head that was already read, so it is taken here, and an
    // indefinite map that stops after a key is caught first.
    auto value = r.next();
    if (!value) return std::unexpected(std::move(value.error()));
    if (value->type == cbor::Type::End) return std::unexpected(cbor::unexpected_end(*value));
    if (i == 0) {
      auto f = read_flags(r, *value, source);
      if (!f) return std::unexpected(std::move(f.error()));
      out.flags = *f;
    } else {
      auto s = read_scope(r, *value);
      if (!s) return std::unexpected(std::move(s.error()));
      out.scope = std::move(*s);
    }
    return {};
  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  // Both keys are required even when no flag is set; the writer then still emits "a" with an empty
  // map.
  ZELTO_FILTER_TRY(require_all(*seen, kNames));
  return out;
}

std::expected<MetadataDiscardFilter, cbor::Error> MetadataDiscardFilter::from_stored(std::span<const std::uint8_t> bytes) {
  return cbor::from_bytes<MetadataDiscardFilter>(bytes);
}

void cbor_encode(cbor::Writer& w, const MetadataDiscardFilter& f) { f.write_cbor(w); }

// Fixes the source to Stored, so array forms are refused on this path; a caller reading from a
// record calls read_cbor with InRecord itself. `out` is assigned only after a complete read and
// keeps its old value on failure.
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, MetadataDiscardFilter& out) {
  auto f = MetadataDiscardFilter::read_cbor(r, head, FilterSource::Stored);
  if (!f) return std::unexpected(std::move(f.error()));
  out = std::move(*f);
  return {};
}

}  // namespace zelto::sync_docs::discard_filter
