/*
 * Converts a peer's connection table to CBOR bytes and back, and maps transports to slots. Writing
 * walks the sorted peer map and counts the filled slots before each map header. Reading pulls
 * items one at a time: new_from_cbor reads the outer map, read_peer a neighbour and read_info a
 * slot, and the last two share read_text_map for the key loop. Each level must consume its whole
 * value, since the level above goes on from wherever the reader stands. The first error stops the
 * decode.
 */
#include "presence/connections.h"

#include <string>
#include <string_view>

#include "cbor/reader.h"
#include "cbor/writer.h"

namespace zelto::presence {

namespace {

// Indexed by the numeric value of Slot, so the order must match the enum; both the writer and
// read_peer rely on it.
constexpr std::array<char, kSlotCount> kSlotKeys = {'g', 'l', 'w', 't', 'a', 'h', 'm'};

void write_info(cbor::Writer& w, const ConnectionInfo& info) {
  // The header states the entry count, so it must agree with the writes below: e is written only
  // when true, giving 3 entries, otherwise 2.
  w.map(info.e ? 3 : 2);
  w.text("u");
  w.u64(info.u);
  w.text("m");
  w.u64(info.m);
  if (info.e) {
    w.text("e");
    w.boolean(true);
  }
}

using Result = std::expected<void, cbor::Error>;

// Reads one map whose keys are texts, handing every key to `field`; refuses a repeated key of
// the ones `field` knows (its index in `known`).
template <class F>
Result read_text_map(cbor::Reader& r, const cbor::Item& head, std::string_view what, F&& field) {
  // field returns 0 when it has consumed the value and a negative number when the key is unknown;
  // an error from it ends the read. The head has already been taken from the reader, so the loop
  // starts at the first key.
  if (head.type != cbor::Type::Map) return std::unexpected(cbor::invalid_type(cbor::describe(head), what));
  // One bit per known key, fresh for each map, so the "m" inside a slot does not clash with the
  // "m" slot of the peer.
  std::uint32_t seen = 0;
  for (;;) {
    auto key = r.next();
    if (!key) return std::unexpected(key.error());
    if (key->type == cbor::Type::End) return {};
    std::string k;
    if (key->type == cbor::Type::Text) {
      k = key->text();
    } else {
      // A key no field has; its value goes with it.
      if (auto s = r.skip_rest(*key); !s) return s;
      if (auto s = r.skip(); !s) return s;
      continue;
    }
    auto value = r.next();
    if (!value) return std::unexpected(value.error());
    auto bit = field(k, *value, seen);
    if (!bit) return std::unexpected(bit.error());
    if (*bit < 0) {
      // Only the first item of the value has been read so far. For 'zz': [1, 2] the 1 would
      // otherwise be taken for the next key.
      if (auto s = r.skip_rest(*value); !s) return s;
    }
  }
}

std::expected<std::uint64_t, cbor::Error> unsigned_of(const cbor::Item& v, std::uint64_t max, std::string_view what) {
  if (v.type != cbor::Type::Unsigned) return std::unexpected(cbor::invalid_type(cbor::describe(v), what));
  if (v.arg > max) return std::unexpected(cbor::invalid_value("integer `" + std::to_string(v.arg) + "`", what));
  return v.arg;
}

// Marks field `bit` seen; a second sighting is a duplicate.
std::expected<void, cbor::Error> mark(std::uint32_t& seen, int bit, std::string_view name) {
  if (seen & (1u << bit)) return std::unexpected(cbor::duplicate_field(name));
  seen |= 1u << bit;
  return {};
}

std::expected<ConnectionInfo, cbor::Error> read_info(cbor::Reader& r, const cbor::Item& head) {
  ConnectionInfo info;
  // ConnectionInfo has defaults, and 0 is a valid u, so presence is tracked apart from the values.
  bool has_u = false, has_m = false;
  auto res = read_text_map(r, head, "struct ConnectionInfo",
                           [&](const std::string& k, const cbor::Item& v, std::uint32_t& seen)
                               -> std::expected<int, cbor::Error> {
                             if (k == "u") {
                               if (auto d = mark(seen, 0, "u"); !d) return std::unexpected(d.error());
                               auto n = unsigned_of(v, UINT64_MAX, "u64");
                               if (!n) return std::unexpected(n.error());
                               info.u = *n;
                               has_u = true;
                               return 0;
                             }
                             if (k == "m") {
                               if (auto d = mark(seen, 1, "m"); !d) return std::unexpected(d.error());
                               // The limit makes the cast below lossless: 4294967296 is refused
                               // instead of becoming 0.
                               auto n = unsigned_of(v, UINT32_MAX, "u32");
                               if (!n) return std::unexpected(n.error());
                               info.m = static_cast<std::uint32_t>(*n);
                               has_m = true;
                               return 0;
                             }
                             if (k == "e") {
                               if (auto d = mark(seen, 2, "e"); !d) return std::unexpected(d.error());
                               if (v.type != cbor::Type::Bool)
                                 return std::unexpected(cbor::invalid_type(cbor::describe(v), "a boolean"));
                               info.e = v.boolean();
                               return 0;
                             }
                             return -1;
                           });
  if (!res) return std::unexpected(res.error());
  if (!has_u) return std::unexpected(cbor::missing_field("u"));
  if (!has_m) return std::unexpected(cbor::missing_field("m"));
  return info;
}

std::expected<PeerConnections, cbor::Error> read_peer(cbor::Reader& r, const cbor::Item& head) {
  PeerConnections pc;
  bool has_p = false;
  auto res = read_text_map(
      r, head, "struct PeerConnections",
      [&](const std::string& k, const cbor::Item& v, std::uint32_t& seen) -> std::expected<int, cbor::Error> {
        if (k == "p") {
          if (auto d = mark(seen, 0, "p"); !d) return std::unexpected(d.error());
          if (v.type == cbor::Type::Bytes) {
            pc.p = base::PeerPubkey(v.bytes());
          } else if (v.type == cbor::Type::Array) {
            // The key may also be an array of integers from 0 to 255. This inner loop must read up
            // to the array's End so that the outer loop meets the next key.
            std::vector<std::uint8_t> bytes;
            for (;;) {
              auto b = r.next();
              if (!b) return std::unexpected(b.error());
              if (b->type == cbor::Type::End) break;
              auto n = unsigned_of(*b, 255, "u8");
              if (!n) return std::unexpected(n.error());
              bytes.push_back(static_cast<std::uint8_t>(*n));
            }
            pc.p = base::PeerPubkey(bytes);
          } else {
            return std::unexpected(cbor::invalid_type(cbor::describe(v), "a byte string"));
          }
          has_p = true;
          return 0;
        }
        for (std::size_t i = 0; i < kSlotCount; ++i) {
          if (k.size() != 1 || k[0] != kSlotKeys[i]) continue;
          // Bit 0 belongs to "p", so the slots use bits 1 to 7: g is 1, m is 7.
          if (auto d = mark(seen, static_cast<int>(i) + 1, k); !d) return std::unexpected(d.error());
          // A null leaves the slot empty but its key stays marked, so a second entry for that slot
          // is still refused.
          if (v.type == cbor::Type::Null) return 0;
          auto info = read_info(r, v);
          if (!info) return std::unexpected(info.error());
          pc.slots[i] = *info;
          return 0;
        }
        return -1;
      });
  if (!res) return std::unexpected(res.error());
  if (!has_p) return std::unexpected(cbor::missing_field("p"));
  return pc;
}

}  // namespace

char slot_key(Slot s) noexcept { return kSlotKeys[static_cast<std::size_t>(s)]; }

Slot slot_of(Transport t) noexcept {
  switch (t) {
    case Transport::Bluetooth:
      return Slot::g;
    case Transport::WebSocket:
      return Slot::w;
    case Transport::AccessPoint:
      return Slot::t;
    case Transport::P2PWiFi:
      return Slot::a;
    case Transport::Multicast:
      return Slot::m;
  }
  // Reached for a value that no case lists; it is put in t.
  return Slot::t;
}

// Not the inverse of slot_of: g and l both give Bluetooth, and h gives no transport, which
// presence_graph takes as a link to the cloud.
std::optional<Transport> slot_transport(Slot s) noexcept {
  switch (s) {
    case Slot::g:
    case Slot::l:
      return Transport::Bluetooth;
    case Slot::w:
      return Transport::WebSocket;
    case Slot::t:
      return Transport::AccessPoint;
    case Slot::a:
      return Transport::P2PWiFi;
    case Slot::m:
      return Transport::Multicast;
    case Slot::h:
      return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::uint8_t> Connections::as_cbor() const {
  cbor::Writer w;
  w.map(peers.size());
  for (const auto& [network_id, pc] : peers) {
    w.u64(network_id);
    // A definite-length map states its size first, so the slots are counted before any is written.
    // The 1 added below is for "p", which is written whatever the slots hold.
    std::size_t present = 0;
    for (const auto& s : pc.slots) present += s.has_value();
    w.map(1 + present);
    w.text("p");
    pc.p.write_cbor(w);
    for (std::size_t i = 0; i < kSlotCount; ++i) {
      if (!pc.slots[i]) continue;
      w.text(std::string_view(&kSlotKeys[i], 1));
      write_info(w, *pc.slots[i]);
    }
  }
  return w.take();
}

std::expected<Connections, Error> Connections::new_from_cbor(std::span<const std::uint8_t> bytes) {
  auto fail = [](const cbor::Error& e) { return std::unexpected(Error::deserialization(e.message)); };
  cbor::ReadOptions options;
  options.strict_keys = true;
  cbor::Reader r(bytes, options);
  auto head = r.next();
  if (!head) return fail(head.error());
  if (head->type != cbor::Type::Map) return fail(cbor::invalid_type(cbor::describe(*head), "a map"));
  Connections out;
  for (;;) {
    auto key = r.next();
    if (!key) return fail(key.error());
    if (key->type == cbor::Type::End) break;
    // The range check comes first so that the cast at emplace cannot fold two network ids into
    // one.
    if (key->type != cbor::Type::Unsigned || key->arg > UINT32_MAX)
      return fail(cbor::invalid_type(cbor::describe(*key), "u32"));
    auto value = r.next();
    if (!value) return fail(value.error());
    auto pc = read_peer(r, *value);
    if (!pc) return fail(pc.error());
    // emplace does not replace an existing entry; its false result is how a repeated id is
    // noticed.
    if (!out.peers.emplace(static_cast<std::uint32_t>(key->arg), std::move(*pc)).second)
      return fail(cbor::custom("duplicate network id " + std::to_string(key->arg)));
  }
  if (auto f = r.finish(); !f) return fail(f.error());
  return out;
}

}  // namespace zelto::presence
