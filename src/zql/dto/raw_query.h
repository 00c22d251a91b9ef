// The statement envelope: a CBOR map of exactly one entry whose key names the form, "0" for
// the legacy query record and "1" for a serialised statement of version 1.
#pragma once

#include <array>
#include <compare>
#include <string>
#include <string_view>
#include <variant>

#include "cbor/codec.h"
#include "zql/dto/v1.h"

namespace zelto::zql::dto {

// The legacy content of envelopes that never hold it (remote-query requests): it has no values.
class NeverLegacy {
 private:
  NeverLegacy() = default;

 public:
  friend bool operator==(const NeverLegacy&, const NeverLegacy&) = default;
  friend auto operator<=>(const NeverLegacy&, const NeverLegacy&) = default;
};

// Whatever stands in the legacy place is refused. NeverLegacy reads as an enumeration without
// variants: the identifier the content offers (a text, bytes read as lossy UTF-8, or the key of a
// map) is an unknown variant with none admissible; content that offers none is of the wrong type
// for a variant identifier. `head` is the content's first item.
cbor::Error never_legacy_error(cbor::Reader& r, const cbor::Item& head);

template <class T>
struct RawQuery {
  struct Legacy {
    T query;
    friend bool operator==(const Legacy&, const Legacy&) = default;
    friend auto operator<=>(const Legacy&, const Legacy&) = default;
  };
  using V1 = v1::Statement;
  // Every legacy entry orders before every statement.
  std::variant<Legacy, V1> node;

  RawQuery(v1::Statement s) : node(std::move(s)) {}
  RawQuery(Legacy l) : node(std::move(l)) {}

  const v1::Statement* statement() const noexcept { return std::get_if<V1>(&node); }

  friend bool operator==(const RawQuery&, const RawQuery&) = default;
  friend auto operator<=>(const RawQuery& a, const RawQuery& b) { return a.node <=> b.node; }
};

namespace raw_query_detail {

inline constexpr std::array<std::string_view, 2> kVariants = {"0", "1"};

template <class T, bool Buffered>
std::expected<RawQuery<T>, cbor::Error> read(cbor::Reader& r, const cbor::Item& head) {
  if (head.type != cbor::Type::Map || head.indefinite || head.arg != 1) {
    if (auto skipped = r.skip_rest(head); !skipped) return std::unexpected(std::move(skipped.error()));
    return std::unexpected(cbor::invalid_type(cbor::describe(head), "a map of one entry naming the query form"));
  }
  auto key = r.next();
  if (!key) return std::unexpected(std::move(key.error()));
  if (key->type != cbor::Type::Text) {
    return std::unexpected(cbor::invalid_type(cbor::describe(*key), "variant identifier"));
  }
  const std::string name = key->text();
  if (name != "0" && name != "1") return std::unexpected(cbor::unknown_variant(name, kVariants));

  auto content = r.next();
  if (!content) return std::unexpected(std::move(content.error()));
  if (content->type == cbor::Type::End) return std::unexpected(cbor::unexpected_end(*content));
  std::optional<RawQuery<T>> out;
  if (name == "1") {
    v1::Statement s;
    cbor::Result read = Buffered ? v1::cbor_decode_buffered(r, *content, s) : v1::cbor_decode(r, *content, s);
    if (!read) return std::unexpected(std::move(read.error()));
    out.emplace(std::move(s));
  } else if constexpr (std::is_same_v<T, NeverLegacy>) {
    return std::unexpected(never_legacy_error(r, *content));
  } else {
    T legacy{};
    if (auto read = cbor::Codec<T>::decode(r, *content, legacy); !read) return std::unexpected(std::move(read.error()));
    out.emplace(typename RawQuery<T>::Legacy{std::move(legacy)});
  }
  auto end = r.next();
  if (!end) return std::unexpected(std::move(end.error()));
  return std::move(*out);
}

}  // namespace raw_query_detail

template <class T>
void cbor_encode(cbor::Writer& w, const RawQuery<T>& q) {
  w.map(1);
  if (const auto* s = q.statement()) {
    w.text("1");
    v1::cbor_encode(w, *s);
    return;
  }
  if constexpr (!std::is_same_v<T, NeverLegacy>) {
    w.text("0");
    cbor::encode(w, std::get<typename RawQuery<T>::Legacy>(q.node).query);
  }
}

namespace raw_query_detail {
template <class T, bool Buffered>
std::expected<RawQuery<T>, cbor::Error> read_next(cbor::Reader& r) {
  auto head = r.next();
  if (!head) return std::unexpected(std::move(head.error()));
  if (head->type == cbor::Type::End) return std::unexpected(cbor::unexpected_end(*head));
  return read<T, Buffered>(r, *head);
}
}  // namespace raw_query_detail

// Reads an envelope from CBOR bytes of its own.
template <class T>
std::expected<RawQuery<T>, cbor::Error> read_raw_query(cbor::Reader& r) {
  return raw_query_detail::read_next<T, false>(r);
}

// Reads an envelope inside a message that was buffered first, where the statement may also be
// an array of its fields.
template <class T>
std::expected<RawQuery<T>, cbor::Error> read_raw_query_buffered(cbor::Reader& r) {
  return raw_query_detail::read_next<T, true>(r);
}

template <class T>
std::vector<std::uint8_t> to_cbor_bytes(const RawQuery<T>& q) {
  cbor::Writer w;
  cbor_encode(w, q);
  return w.take();
}

// Exactly one envelope; bytes after it are refused.
template <class T>
std::expected<RawQuery<T>, cbor::Error> raw_query_from_bytes(std::span<const std::uint8_t> bytes) {
  cbor::Reader r(bytes);
  auto q = read_raw_query<T>(r);
  if (!q) return q;
  if (auto f = r.finish(); !f) return std::unexpected(std::move(f.error()));
  return q;
}

}  // namespace zelto::zql::dto
