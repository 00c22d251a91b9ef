/*
 * Reads and writes the stored progress directives, and the ack and nack records around them, as
 * CBOR. Each decoder is given an already read head item, pulls the remaining items from the shared
 * reader and passes the first error up as its result. For a tagged value the steps must run in
 * order, the tag, then its data, then read_map_end, because each one starts where the last left
 * the reader.
 */
#include "sync_docs/metadata/compat/progress.h"

#include <array>

#include "sync_docs/metadata/database/map_record.h"

namespace zelto::sync_docs::metadata::compat {
namespace {

using cbor::Error;
using cbor::Item;
using cbor::Reader;
using cbor::Type;

// Positions matter here: cbor_decode takes 0 as the variant without data and 1 as the one with a
// marker, so reordering the names would swap their meaning.
constexpr std::array<std::string_view, 2> kDirectiveVariants{"SendSessionBasis", "ExpectSessionSync"};
// The position is the tag that read_progress_tag returns, with 0 for a nack.
constexpr std::array<std::string_view, 2> kProgressVariants{"Nack", "Ack"};

// For places where a value must follow: End becomes an error here, so callers need not test for
// it.
std::expected<Item, Error> next_item(Reader& r) {
  auto item = r.next();
  if (!item) return std::unexpected(std::move(item.error()));
  if (item->type == Type::End) return std::unexpected(cbor::unexpected_end(*item));
  return item;
}

std::optional<std::size_t> variant_index(const Item& key, std::span<const std::string_view> names) {
  std::string name;
  key.append_to(name);
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return std::nullopt;
}

Error unknown(const Item& key, std::span<const std::string_view> names) {
  std::string name;
  key.append_to(name);
  return cbor::unknown_variant(name, names);
}

// The directive list that is the next value.
cbor::Result read_directive_value(Reader& r, DirectiveList& out) {
  auto h = next_item(r);
  if (!h) return std::unexpected(std::move(h.error()));
  auto list = read_directives(r, *h);
  if (!list) return std::unexpected(std::move(list.error()));
  // Replaced only once the full list has been read, so a bad directive leaves the old content of
  // out in place.
  out = std::move(*list);
  return {};
}

// Both nack forms share this and differ only in how take_reason stores the reason. Bit i of the
// seen mask stands for the i-th name: a map with just "directives" gives 2, so the test against 1
// fails and "reason" is reported missing. An empty directive list must still be present as an
// entry.
template <class Nack, class Reason>
cbor::Result decode_nack(Reader& r, const Item& head, Nack& v, Reason&& take_reason) {
  auto seen = read_map_entries(r, head, "NackInfo", {"reason", "directives"}, [&](std::size_t i) -> cbor::Result {
    if (i == 0) return take_reason(r);
    return read_directive_value(r, v.directives);
  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  if (!(*seen & 1)) return std::unexpected(cbor::missing_field("reason"));
  if (!(*seen & 2)) return std::unexpected(cbor::missing_field("directives"));
  return {};
}

}  // namespace

std::string ProgressDirective::debug() const {
  if (kind == Kind::SendSessionBasis) return "SendSessionBasis";
  return "ExpectSessionSync(" + std::to_string(marker.value()) + ")";
}

void cbor_encode(cbor::Writer& w, const ProgressDirective& v) {
  if (v.kind == ProgressDirective::Kind::SendSessionBasis) {
    w.text("SendSessionBasis");
    return;
  }
  w.map(1);
  w.text("ExpectSessionSync");
  cbor::encode(w, v.marker);
}

cbor::Result cbor_decode(Reader& r, const Item& head, ProgressDirective& v) {
  if (head.type == Type::Text || head.type == Type::Bytes) {
    auto i = variant_index(head, kDirectiveVariants);
    if (!i) return std::unexpected(unknown(head, kDirectiveVariants));
    if (*i == 1) return std::unexpected(cbor::invalid_type("unit variant", "newtype variant"));
    v = ProgressDirective::send_session_basis();
    return {};
  }
  // A definite map of 0 or 2 entries fails at once. An indefinite one has no count in its head, so
  // next_item catches an empty map and read_map_end a second entry.
  if (head.type != Type::Map || (!head.indefinite && head.arg != 1))
    return std::unexpected(cbor::invalid_type(cbor::describe(head), "enum ProgressDirective"));
  auto key = next_item(r);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!key->is_string()) return std::unexpected(cbor::invalid_type(cbor::describe(*key), "variant identifier"));
  auto i = variant_index(*key, kDirectiveVariants);
  if (!i) return std::unexpected(unknown(*key, kDirectiveVariants));
  if (*i == 0) {
    // The unit variant also comes as a map whose value is null.
    if (auto n = r.read_null(); !n) return n;
    v = ProgressDirective::send_session_basis();
  } else {
    SessionSyncMarker marker;
    if (auto d = cbor::decode(r, marker); !d) return d;
    v = ProgressDirective::expect_session_sync(marker);
  }
  // By now v is already set, so a second entry returns an error with v changed; callers must go by
  // the result.
  return detail::read_map_end(r);
}

void write_directives(cbor::Writer& w, const DirectiveList& list) {
  w.array(list.size());
  for (const auto& d : list) cbor_encode(w, d);
}

std::expected<DirectiveList, Error> read_directives(Reader& r, const Item& head) {
  if (head.type != Type::Array) return std::unexpected(cbor::invalid_type(cbor::describe(head), "a sequence"));
  DirectiveList out;
  for (;;) {
    // Reads without next_item, since End is the normal finish here; an empty array gives an empty
    // list.
    auto item = r.next();
    if (!item) return std::unexpected(std::move(item.error()));
    // g++ 12 at -O3 reads the move of the small vector into the result as a copy past its inline storage.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
    if (item->type == Type::End) return out;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    ProgressDirective d;
    if (auto ok = cbor_decode(r, *item, d); !ok) return std::unexpected(std::move(ok.error()));
    out.push_back(d);
  }
}

void cbor_encode(cbor::Writer& w, const AckInfo& v) {
  w.map(1);
  w.text("directives");
  write_directives(w, v.directives);
}

cbor::Result cbor_decode(Reader& r, const Item& head, AckInfo& v) {
  auto seen = read_map_entries(r, head, "AckInfo", {"directives"},
                               [&](std::size_t) { return read_directive_value(r, v.directives); });
  if (!seen) return std::unexpected(std::move(seen.error()));
  if (!(*seen & 1)) return std::unexpected(cbor::missing_field("directives"));
  return {};
}

void cbor_encode(cbor::Writer& w, const NackInfo& v) {
  w.map(2);
  w.text("reason");
  w.text(v.reason);
  w.text("directives");
  write_directives(w, v.directives);
}

cbor::Result cbor_decode(Reader& r, const Item& head, NackInfo& v) {
  return decode_nack(r, head, v, [&](Reader& rr) { return cbor::decode(rr, v.reason); });
}

void cbor_encode(cbor::Writer& w, const LimitedNackInfo& v) {
  w.map(2);
  w.text("reason");
  v.reason.write_cbor(w);
  w.text("directives");
  write_directives(w, v.directives);
}

cbor::Result cbor_decode(Reader& r, const Item& head, LimitedNackInfo& v) {
  return decode_nack(r, head, v, [&](Reader& rr) -> cbor::Result {
    // Decoded into a local first, so v.reason stays as it was when the text cannot be read.
    std::string text;
    if (auto d = cbor::decode(rr, text); !d) return d;
    v.reason = limited_text::LimitedText(std::move(text));
    return {};
  });
}

namespace detail {

// A bare "Ack" gets a type error, an unlisted name an unknown-variant error. On success the map is
// still open: the caller must read the data and then call read_map_end.
std::expected<int, Error> read_progress_tag(Reader& r, const Item& head) {
  if (head.type == Type::Text || head.type == Type::Bytes) {
    if (!variant_index(head, kProgressVariants)) return std::unexpected(unknown(head, kProgressVariants));
    return std::unexpected(cbor::invalid_type("unit variant", "newtype variant"));
  }
  if (head.type != Type::Map || (!head.indefinite && head.arg != 1))
    return std::unexpected(cbor::invalid_type(cbor::describe(head), "enum ProgressInfo"));
  auto key = next_item(r);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!key->is_string()) return std::unexpected(cbor::invalid_type(cbor::describe(*key), "variant identifier"));
  auto i = variant_index(*key, kProgressVariants);
  if (!i) return std::unexpected(unknown(*key, kProgressVariants));
  return static_cast<int>(*i);
}

cbor::Result read_map_end(Reader& r) {
  auto end = r.next();
  if (!end) return std::unexpected(std::move(end.error()));
  // Reading stops at the first extra key, so the reported length is 2 however many entries follow.
  if (end->type != Type::End) return std::unexpected(cbor::invalid_length(2, "map with a single key"));
  return {};
}

}  // namespace detail

}  // namespace zelto::sync_docs::metadata::compat
