#pragma once
// One event of a writer: (actor, counter). Counters of local events are hybrid-logical-clock
// timestamps, so a greater dot is a later event. Dots order by counter first, then by actor
// bytes; the zero dot (empty actor, counter 0) is the least dot.
//
// Record form: a 2-item array [actor id, counter] in CBOR and JSON.
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <string>

#include "crdt/causal/actor_id.h"

namespace zelto::crdt {

struct Dot {
  ActorId actor;
  std::uint64_t counter = 0;

  constexpr Dot() noexcept = default;
  Dot(ActorId a, std::uint64_t c) noexcept : actor(a), counter(c) {}

  // The least dot: empty actor id, counter 0.
  static Dot zero() noexcept { return Dot(); }

  friend bool operator==(const Dot& a, const Dot& b) noexcept {
    return a.counter == b.counter && a.actor == b.actor;
  }
  friend std::strong_ordering operator<=>(const Dot& a, const Dot& b) noexcept {
    if (auto c = a.counter <=> b.counter; c != 0) return c;
    return a.actor <=> b.actor;
  }

  std::size_t hash() const noexcept;
  // "Dot(E:1 S:5, 7)"
  std::string debug() const;
};

// A dot record needs a real actor id, except the zero dot, written with an empty one.
bool dot_writable(const Dot& d) noexcept;
std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const Dot& d);
std::expected<Dot, cbor::Error> read_dot(cbor::Reader& r, const cbor::Item& head);
std::expected<Dot, cbor::Error> read_dot(cbor::Reader& r);
std::expected<void, cbor::Error> append_json(std::string& out, const Dot& d);
std::expected<boost::json::value, cbor::Error> to_json_value(const Dot& d);
std::expected<Dot, cbor::Error> read_dot_json(const types::JsonItem& j);
std::expected<Dot, cbor::Error> read_dot_json(const boost::json::value& j);

std::ostream& operator<<(std::ostream& os, const Dot& d);

}  // namespace zelto::crdt

template <>
struct std::hash<zelto::crdt::Dot> {
  std::size_t operator()(const zelto::crdt::Dot& d) const noexcept { return d.hash(); }
};
