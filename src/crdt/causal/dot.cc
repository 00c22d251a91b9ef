#include "crdt/causal/dot.h"

#include <ostream>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "cbor/codec.h"
#include "cbor/reader.h"
#include "cbor/writer.h"
#include "types/value/json_item.h"

namespace zelto::crdt {

namespace {
constexpr std::string_view kExpectDot = "tuple struct Dot";
constexpr std::string_view kExpectDotLen = "tuple struct Dot with 2 elements";
}  // namespace

std::size_t Dot::hash() const noexcept {
  std::size_t h = actor.hash();
  return h ^ (counter + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

std::string Dot::debug() const { return fmt::format("Dot({}, {})", actor.debug(), counter); }

std::ostream& operator<<(std::ostream& os, const Dot& d) { return os << d.debug(); }

// The zero dot marks a register (or a settable counter's base) reset by a removal whose dots
// the replica had all seen. It is written with an empty actor id, which every reader takes, so
// that a document holding one can still be stored and sent; any other dot needs a real actor.
bool dot_writable(const Dot& d) noexcept { return !d.actor.empty() || d.counter == 0; }

namespace {
// Readers take exactly the dots the writers can write back, so a record accepted from a peer can
// always be stored and sent on.
std::expected<Dot, cbor::Error> readable(Dot d) {
  if (!dot_writable(d)) return std::unexpected(cbor::invalid_value("an empty actor id with a non-zero counter", "a dot"));
  return d;
}
}  // namespace

std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const Dot& d) {
  if (!dot_writable(d)) return std::unexpected(empty_actor_id_error());
  w.array(2);
  w.bytes(d.actor.as_ref());
  w.u64(d.counter);
  return {};
}

std::expected<Dot, cbor::Error> read_dot(cbor::Reader& r, const cbor::Item& head) {
  if (head.type != cbor::Type::Array) {
    auto e = cbor::invalid_type(cbor::describe(head), kExpectDot);
    if (auto s = r.skip_rest(head); !s) return std::unexpected(s.error());
    return std::unexpected(e);
  }
  Dot d;
  std::uint64_t n = 0;
  for (;; ++n) {
    auto item = r.next();
    if (!item) return std::unexpected(item.error());
    if (item->type == cbor::Type::End) break;
    if (n == 0) {
      auto a = read_actor_id(r, *item);
      if (!a) return std::unexpected(a.error());
      d.actor = *a;
    } else if (n == 1) {
      auto c = item->as_u64();
      if (item->type != cbor::Type::Unsigned || !c) {
        auto e = cbor::invalid_type(cbor::describe(*item), "u64");
        if (auto s = r.skip_rest(*item); !s) return std::unexpected(s.error());
        return std::unexpected(e);
      }
      d.counter = *c;
    } else {
      // A longer sequence is refused: a dot is exactly two items.
      if (auto s = r.skip_rest(*item); !s) return std::unexpected(s.error());
    }
  }
  if (n != 2) return std::unexpected(cbor::invalid_length(n, kExpectDotLen));
  return readable(d);
}

std::expected<Dot, cbor::Error> read_dot(cbor::Reader& r) {
  auto head = r.next();
  if (!head) return std::unexpected(head.error());
  if (head->type == cbor::Type::End) return std::unexpected(cbor::unexpected_end(*head));
  return read_dot(r, *head);
}

std::expected<void, cbor::Error> append_json(std::string& out, const Dot& d) {
  if (d.actor.empty()) {
    if (!dot_writable(d)) return std::unexpected(empty_actor_id_error());
    out += "[\"\",0]";
    return {};
  }
  out += '[';
  if (auto a = append_json(out, d.actor); !a) return a;
  out += ',';
  out += std::to_string(d.counter);
  out += ']';
  return {};
}

std::expected<boost::json::value, cbor::Error> to_json_value(const Dot& d) {
  if (d.actor.empty()) {
    if (!dot_writable(d)) return std::unexpected(empty_actor_id_error());
    return boost::json::value(boost::json::array{boost::json::value(""), boost::json::value(std::uint64_t{0})});
  }
  auto a = to_json_value(d.actor);
  if (!a) return std::unexpected(a.error());
  boost::json::array arr;
  arr.reserve(2);
  arr.push_back(std::move(*a));
  arr.push_back(boost::json::value(d.counter));
  return boost::json::value(std::move(arr));
}

std::expected<Dot, cbor::Error> read_dot_json(const types::JsonItem& j) {
  const auto* arr = j.if_array();
  if (arr == nullptr) return std::unexpected(cbor::invalid_type(j.describe(), kExpectDot));
  if (arr->size() != 2) return std::unexpected(cbor::invalid_length(arr->size(), kExpectDotLen));
  auto a = read_actor_id_json((*arr)[0]);
  if (!a) return std::unexpected(a.error());
  auto c = types::json_u64((*arr)[1]);
  if (!c) return std::unexpected(c.error());
  return readable(Dot(*a, *c));
}

std::expected<Dot, cbor::Error> read_dot_json(const boost::json::value& j) {
  const auto* arr = j.if_array();
  if (arr == nullptr) return std::unexpected(cbor::invalid_type("non-sequence", kExpectDot));
  if (arr->size() != 2) return std::unexpected(cbor::invalid_length(arr->size(), kExpectDotLen));
  auto a = read_actor_id_json((*arr)[0]);
  if (!a) return std::unexpected(a.error());
  const auto& c = (*arr)[1];
  if (auto* u = c.if_uint64()) return readable(Dot(*a, *u));
  if (auto* i = c.if_int64(); i && *i >= 0) return readable(Dot(*a, static_cast<std::uint64_t>(*i)));
  return std::unexpected(cbor::invalid_type("non-integer", "u64"));
}

}  // namespace zelto::crdt
