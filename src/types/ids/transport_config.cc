/*
 * Reads a TransportConfig from CBOR and writes it as CBOR or JSON, and also holds its validation,
 * comparison and redaction. Reading starts in from_cbor, which takes the head item and passes it
 * to read_record; that turns each key into a field index and calls back into a reader for the
 * section, which may call read_record again. Every reader works on the same Reader, so each must
 * consume exactly its own value. Writing goes the other way: build turns the configuration into
 * one Node tree, and emit_cbor or emit_json walks it. CBOR carries the secret keys in full, while
 * JSON gets a placeholder for them.
 */
#include "types/ids/transport_config.h"

#include "text_utils/utf8.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <functional>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "cbor/reader.h"
#include "cbor/writer.h"

namespace zelto::types {
namespace {

using cbor::Error;
using cbor::Item;
using cbor::Reader;
using cbor::Type;

// Indexed by enumerator value; advertisement_power_name masks its index with 3 and so relies on
// exactly four entries.
constexpr std::array<std::string_view, 4> kPowerNames{"VeryLow", "Low", "Medium", "High"};
constexpr std::array<std::string_view, 3> kFrequencyNames{"Low", "Medium", "High"};

bool valid_utf8(std::string_view s) { return text_utils::is_utf8(s); }

// ---- Reading ---------------------------------------------------------------------------

struct FieldKeys {
  // The main spelling, also the one named in a duplicate-field error. The position of an entry in
  // its table is both the index given to the callback and the number accepted as a key, so
  // reordering a table changes the input format and the switch that goes with it.
  std::string_view key;
  std::array<std::string_view, 3> also;  // unused slots are empty
};

using FieldReader = std::function<std::expected<void, Error>(std::size_t field, Reader& r)>;

// Reads a record whose head item `head` has just been read.
std::expected<void, Error> read_record(Reader& r, const Item& head, std::string_view name,
                                       std::span<const FieldKeys> fields, const FieldReader& on_field) {
  if (head.type != Type::Map) return std::unexpected(cbor::invalid_type(cbor::describe(head), "struct " + std::string(name)));
  // The largest table here, kHttpFields, has ten entries. A table of more than 16 would make
  // test() throw for the higher indexes.
  std::bitset<16> seen;
  for (;;) {
    auto key = r.next();
    if (!key) return std::unexpected(key.error());
    if (key->type == Type::End) return {};
    // The table size stands for "no such field" until a match is found.
    std::size_t idx = fields.size();
    if (key->type == Type::Text) {
      std::string text = key->text();
      for (std::size_t i = 0; i < fields.size() && idx == fields.size(); ++i) {
        if (fields[i].key == text) idx = i;
        // Unused slots have to be passed over, or a key of zero length would match the first field
        // that has one.
        for (auto a : fields[i].also)
          if (!a.empty() && a == text) idx = i;
      }
    } else if (key->type == Type::Unsigned) {
      // In kLanFields the key 2 means multicast_enabled, while 3 is past the end and is treated
      // like an unknown name.
      if (key->arg < fields.size()) idx = static_cast<std::size_t>(key->arg);
    } else {
      return std::unexpected(cbor::invalid_type(cbor::describe(*key), "field identifier"));
    }
    if (idx == fields.size()) {
      // Unknown fields are no error, but their value must be consumed, however deeply nested, or
      // it would be read as the next key.
      if (auto s = r.skip(); !s) return std::unexpected(s.error());
      continue;
    }
    // All spellings and the number of a field share one index, so "sync_url" followed by "syncUrl"
    // counts as a duplicate. Unknown keys may repeat.
    if (seen.test(idx)) return std::unexpected(cbor::duplicate_field(fields[idx].key));
    seen.set(idx);
    // The callback has to consume the whole value, since the loop goes on with the next item as a
    // key.
    if (auto v = on_field(idx, r); !v) return v;
  }
}

std::expected<bool, Error> as_bool(const Item& it) {
  if (it.type != Type::Bool) return std::unexpected(cbor::invalid_type(cbor::describe(it), "a boolean"));
  return it.boolean();
}

template <class T>
std::expected<T, Error> as_uint(const Item& it, std::string_view type_name) {
  if (it.type != Type::Unsigned) return std::unexpected(cbor::invalid_type(cbor::describe(it), type_name));
  // Compared at full width before the cast: a port of 70000 is an invalid value for u16 instead of
  // wrapping to 4464. A text in its place is an invalid type.
  if (it.arg > std::numeric_limits<T>::max()) return std::unexpected(cbor::invalid_value(cbor::describe(it), type_name));
  return static_cast<T>(it.arg);
}

std::expected<std::string, Error> as_text(const Item& it) {
  if (it.type == Type::Text) return it.text();
  // A byte string is taken as text too, provided that it is valid UTF-8.
  if (it.type == Type::Bytes) {
    std::vector<std::uint8_t> b = it.bytes();
    std::string s(b.begin(), b.end());
    if (valid_utf8(s)) return s;
    return std::unexpected(cbor::invalid_value(cbor::describe(it), "a string"));
  }
  return std::unexpected(cbor::invalid_type(cbor::describe(it), "a string"));
}

// An array of texts, each handed to `add`.
template <class Add>
std::expected<void, Error> read_texts(Reader& r, const Item& head, Add&& add) {
  if (head.type != Type::Array) return std::unexpected(cbor::invalid_type(cbor::describe(head), "a sequence"));
  for (;;) {
    auto e = r.next();
    if (!e) return std::unexpected(e.error());
    if (e->type == Type::End) return {};
    auto s = as_text(*e);
    if (!s) return std::unexpected(s.error());
    // Texts are handed on as they arrive, so when a later element fails, `add` has already seen
    // the earlier ones. The callers here drop their partly filled record in that case.
    add(std::move(*s));
  }
}

std::expected<TransportDuration, Error> as_duration(const Item& it) {
  // A negative number is caught first to be reported as a bad value; as_uint would call it a bad
  // type.
  if (it.type == Type::Negative) return std::unexpected(cbor::invalid_value(cbor::describe(it), "a non-negative duration"));
  auto ms = as_uint<std::uint64_t>(it, "u64");
  if (!ms) return std::unexpected(ms.error());
  return TransportDuration::from_millis(*ms);
}

// An enumeration value: its name (or an accepted alias), its index, or a one-entry map whose
// key is either and whose value is null.
template <std::size_t N>
std::expected<std::size_t, Error> read_enum(Reader& r, const Item& it, std::span<const std::string_view> accepted,
                                            const std::array<std::size_t, 2 * N>& accepted_index,
                                            std::string_view index_expectation) {
  // Maps one key to a variant index. `accepted` and `accepted_index` run in parallel, with two
  // spellings for each of the N variants: in the power tables "LOW" is at position 2 and gives
  // index 1. Numbers are checked against N, so 3 is valid for the power levels but not for the
  // frequencies.
  auto from_key = [&](const Item& k) -> std::expected<std::size_t, Error> {
    if (k.type == Type::Text) {
      std::string t = k.text();
      for (std::size_t i = 0; i < accepted.size(); ++i)
        if (accepted[i] == t) return accepted_index[i];
      return std::unexpected(cbor::unknown_variant(t, accepted));
    }
    if (k.type == Type::Unsigned) {
      if (k.arg < N) return static_cast<std::size_t>(k.arg);
      return std::unexpected(cbor::invalid_value(cbor::describe(k), index_expectation));
    }
    return std::unexpected(cbor::invalid_type(cbor::describe(k), "variant identifier"));
  };
  // The map form needs more items than the one passed in, which is why the function takes the
  // reader as well.
  if (it.type == Type::Map && !it.indefinite && it.arg == 1) {
    auto k = r.next();
    if (!k) return std::unexpected(k.error());
    auto idx = from_key(*k);
    if (!idx) return idx;
    auto v = r.next();
    if (!v) return std::unexpected(v.error());
    if (v->type != Type::Null && v->type != Type::Undefined) {
      return std::unexpected(cbor::invalid_type(cbor::describe(*v), "unit variant"));
    }
    // Takes the End item of the map, so that the enclosing record goes on with its own next key.
    auto end = r.next();
    if (!end) return std::unexpected(end.error());
    return idx;
  }
  if (it.type == Type::Text || it.type == Type::Unsigned) return from_key(it);
  return std::unexpected(cbor::invalid_type(cbor::describe(it), "enum"));
}

// Also the list shown when a name is unknown, so both spellings of each level appear in that
// error.
constexpr std::array<std::string_view, 8> kPowerAccepted{"VERY_LOW", "VeryLow", "LOW", "Low",
                                                         "MEDIUM",   "Medium",  "HIGH", "High"};
// Must stay in step with the names above, entry by entry.
constexpr std::array<std::size_t, 8> kPowerIndex{0, 0, 1, 1, 2, 2, 3, 3};
constexpr std::array<std::string_view, 6> kFrequencyAccepted{"LOW", "Low", "MEDIUM", "Medium", "HIGH", "High"};
constexpr std::array<std::size_t, 6> kFrequencyIndex{0, 0, 1, 1, 2, 2};

// Reads the next item as the value of a field: `optional` fields take null as absent.
template <class T, class F>
std::expected<void, Error> optional_field(Reader& r, std::optional<T>& out, F&& parse) {
  auto it = r.next();
  if (!it) return std::unexpected(it.error());
  // Only null means absent. Undefined goes on to `parse`, and the parsers used here refuse it.
  if (it->type == Type::Null) {
    out.reset();
    return {};
  }
  auto v = parse(*it);
  if (!v) return std::unexpected(v.error());
  // Assigned only after a successful parse, so a failure leaves the old value in place.
  out = std::move(*v);
  return {};
}

template <class T, class F>
std::expected<void, Error> field(Reader& r, T& out, F&& parse) {
  // Null gets no special treatment: it reaches `parse` like any other item, so a field read this
  // way may be left out of a record but may not be null.
  auto it = r.next();
  if (!it) return std::unexpected(it.error());
  auto v = parse(*it);
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

auto bool_field(Reader& r, bool& out) { return field(r, out, as_bool); }

// The order is the one the switch in read_ble relies on, with max_outgoing as index 3 in its
// default branch.
constexpr FieldKeys kBleFields[] = {{"enabled", {}},
                                    {"advertisement_power", {"advertisementPower"}},
                                    {"advertisement_interval", {"advertisementInterval"}},
                                    {"max_outgoing", {"maxOutgoing"}}};

std::expected<BluetoothLEConfig, Error> read_ble(Reader& r, const Item& head) {
  // Starts from the defaults of the struct, and fields missing from the input keep them. The other
  // record readers work the same way.
  BluetoothLEConfig c;
  auto ok = read_record(r, head, "BluetoothLEConfig", kBleFields, [&](std::size_t f, Reader& rd) -> std::expected<void, Error> {
    switch (f) {
      case 0: return bool_field(rd, c.enabled);
      case 1:
        // The lambda captures the reader because an enumeration may come as a map, whose key and
        // value are still to be read.
        return optional_field(rd, c.advertisement_power, [&](const Item& it) -> std::expected<ZeltoAdvertisementPower, Error> {
          auto i = read_enum<4>(rd, it, kPowerAccepted, kPowerIndex, "variant index 0 <= i < 4");
          if (!i) return std::unexpected(i.error());
          return static_cast<ZeltoAdvertisementPower>(*i);
        });
      case 2:
        return optional_field(rd, c.advertisement_interval,
                              [&](const Item& it) -> std::expected<ZeltoAdvertisementFrequency, Error> {
                                auto i = read_enum<3>(rd, it, kFrequencyAccepted, kFrequencyIndex,
                                                      "variant index 0 <= i < 3");
                                if (!i) return std::unexpected(i.error());
                                return static_cast<ZeltoAdvertisementFrequency>(*i);
                              });
      default:
        return optional_field(rd, c.max_outgoing, [](const Item& it) { return as_uint<std::uint32_t>(it, "u32"); });
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return c;
}

constexpr FieldKeys kLanFields[] = {
    {"enabled", {}}, {"mdns_enabled", {"mdnsEnabled"}}, {"multicast_enabled", {"multicastEnabled"}}};
constexpr FieldKeys kEnabledOnly[] = {{"enabled", {}}};

std::expected<LanConfig, Error> read_lan(Reader& r, const Item& head) {
  LanConfig c;
  auto ok = read_record(r, head, "LanConfig", kLanFields, [&](std::size_t f, Reader& rd) {
    // The nested conditional yields a reference to one of the three members, which bool_field then
    // fills.
    return bool_field(rd, f == 0 ? c.enabled : f == 1 ? c.mdns_enabled : c.multicast_enabled);
  });
  if (!ok) return std::unexpected(ok.error());
  return c;
}

template <class T>
std::expected<T, Error> read_enabled_only(Reader& r, const Item& head, std::string_view name) {
  T c;
  // The index can be ignored: the table has one entry, so read_record can only pass 0.
  auto ok = read_record(r, head, name, kEnabledOnly, [&](std::size_t, Reader& rd) { return bool_field(rd, c.enabled); });
  if (!ok) return std::unexpected(ok.error());
  return c;
}

constexpr FieldKeys kP2pFields[] = {{"bluetooth_le", {"bluetoothLE", "bluetoothLe"}},
                                    {"lan", {"LAN"}},
                                    {"wifi_aware", {"WiFiAware", "WifiAware", "wifiAware"}},
                                    {"awdl", {"AWDL"}}};

std::expected<PeerToPeer, Error> read_p2p(Reader& r, const Item& head) {
  PeerToPeer c;
  auto ok = read_record(r, head, "PeerToPeer", kP2pFields, [&](std::size_t f, Reader& rd) -> std::expected<void, Error> {
    switch (f) {
      // field reads the head item of the nested record, and read_ble continues from there on the
      // same reader. The other sections are nested in the same way.
      case 0: return field(rd, c.bluetooth_le, [&](const Item& it) { return read_ble(rd, it); });
      case 1: return field(rd, c.lan, [&](const Item& it) { return read_lan(rd, it); });
      case 2:
        return field(rd, c.wifi_aware, [&](const Item& it) { return read_enabled_only<WifiAwareConfig>(rd, it, "WifiAwareConfig"); });
      default:
        return field(rd, c.awdl, [&](const Item& it) { return read_enabled_only<AwdlConfig>(rd, it, "AwdlConfig"); });
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return c;
}

constexpr FieldKeys kCloudFields[] = {{"enabled", {}}, {"sync_url", {"syncUrl"}}};

std::expected<Cloud, Error> read_cloud(Reader& r, const Item& head) {
  Cloud c;
  auto ok = read_record(r, head, "Cloud", kCloudFields, [&](std::size_t f, Reader& rd) -> std::expected<void, Error> {
    // A caller can tell a disabled cloud from a missing one only by the defaults, since an absent
    // section leaves this record untouched.
    if (f == 0) return bool_field(rd, c.enabled);
    return field(rd, c.sync_url, as_text);
  });
  if (!ok) return std::unexpected(ok.error());
  return c;
}

constexpr FieldKeys kConnectFields[] = {{"tcp_servers", {"tcpServers"}},
                                        {"websocket_urls", {"websocketURLs", "websocketUrls"}},
                                        {"retry_interval", {"retryInterval"}}};

std::expected<Connect, Error> read_connect(Reader& r, const Item& head) {
  Connect c;
  auto ok = read_record(r, head, "Connect", kConnectFields, [&](std::size_t f, Reader& rd) -> std::expected<void, Error> {
    if (f == 2) return field(rd, c.retry_interval, as_duration);
    // Both members have the same type, so one path serves index 0 and index 1.
    auto& set = f == 0 ? c.tcp_servers : c.websocket_urls;
    auto it = rd.next();
    if (!it) return std::unexpected(it.error());
    // A list in the input replaces whatever the set held by default. Texts that repeat within the
    // list collapse into one, as the target is a set.
    set.clear();
    return read_texts(rd, *it, [&](std::string s) { set.insert(std::move(s)); });
  });
  if (!ok) return std::unexpected(ok.error());
  return c;
}

constexpr FieldKeys kTcpFields[] = {{"enabled", {}}, {"interface_ip", {"interfaceIP", "interfaceIp"}}, {"port", {}}};

std::expected<TcpListenConfig, Error> read_tcp(Reader& r, const Item& head) {
  TcpListenConfig c;
  auto ok = read_record(r, head, "TcpListenConfig", kTcpFields, [&](std::size_t f, Reader& rd) -> std::expected<void, Error> {
    // Indexes follow kTcpFields: 0 enabled, 1 interface_ip, 2 port.
    if (f == 0) return bool_field(rd, c.enabled);
    if (f == 1) return field(rd, c.interface_ip, as_text);
    return field(rd, c.port, [](const Item& it) { return as_uint<std::uint16_t>(it, "u16"); });
  });
  if (!ok) return std::unexpected(ok.error());
  return c;
}

// Positions 0 to 9 match the cases in read_http, with ca_key handled by the default branch. A new
// entry belongs at the end, with a case of its own, so that the numbers already in use keep their
// meaning.
constexpr FieldKeys kHttpFields[] = {
    {"enabled", {}},
    {"interface_ip", {"interfaceIP", "interfaceIp"}},
    {"port", {}},
    {"websocket_sync", {"websocketSync"}},
    {"tls_key_path", {"TLSKeyPath", "TlsKeyPath", "tlsKeyPath"}},
    {"tls_certificate_path", {"TLSCertificatePath", "TlsCertificatePath", "tlsCertificatePath"}},
    {"is_identity_provider", {"isIdentityProvider", "identity_provider"}},
    {"identity_provider_signing_key", {"identityProviderSigningKey"}},
    {"identity_provider_verifying_keys", {"identityProviderVerifyingKeys"}},
    {"ca_key", {"CAKey", "caKey", "identity_provider_ca_key"}},
};

std::expected<std::filesystem::path, Error> as_path(const Item& it) {
  auto s = as_text(it);
  if (!s) return std::unexpected(s.error());
  // The text becomes a path as it stands; nothing here looks at the file system.
  return std::filesystem::path(std::move(*s));
}

std::expected<HttpListenConfig, Error> read_http(Reader& r, const Item& head) {
  HttpListenConfig c;
  auto ok = read_record(r, head, "HttpListenConfig", kHttpFields, [&](std::size_t f, Reader& rd) -> std::expected<void, Error> {
    switch (f) {
      case 0: return bool_field(rd, c.enabled);
      case 1: return field(rd, c.interface_ip, as_text);
      case 2: return field(rd, c.port, [](const Item& it) { return as_uint<std::uint16_t>(it, "u16"); });
      case 3: return bool_field(rd, c.websocket_sync);
      // Null has to be accepted for the two TLS paths, because build writes an absent path as
      // null.
      case 4: return optional_field(rd, c.tls_key_path, as_path);
      case 5: return optional_field(rd, c.tls_certificate_path, as_path);
      case 6: return optional_field(rd, c.is_identity_provider, as_bool);
      case 7: return optional_field(rd, c.identity_provider_signing_key, as_text);
      case 8:
        // Kept in a vector, so the order and any repeated keys survive, unlike the server lists in
        // read_connect. An empty array gives a present but empty list, which differs from null.
        return optional_field(rd, c.identity_provider_verifying_keys,
                              [&](const Item& it) -> std::expected<std::vector<std::string>, Error> {
                                std::vector<std::string> keys;
                                auto res = read_texts(rd, it, [&](std::string s) { keys.push_back(std::move(s)); });
                                if (!res) return std::unexpected(res.error());
                                return keys;
                              });
      default: return optional_field(rd, c.ca_key, as_text);
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return c;
}

constexpr FieldKeys kListenFields[] = {{"tcp", {"TCP"}}, {"udp", {"UDP"}}, {"http", {"HTTP"}}};

std::expected<Listen, Error> read_listen(Reader& r, const Item& head) {
  Listen c;
  auto ok = read_record(r, head, "Listen", kListenFields, [&](std::size_t f, Reader& rd) -> std::expected<void, Error> {
    // Each protocol is a nested record; udp has nothing but its enabled flag and shares the
    // generic reader.
    if (f == 0) return field(rd, c.tcp, [&](const Item& it) { return read_tcp(rd, it); });
    if (f == 1) return field(rd, c.udp, [&](const Item& it) { return read_enabled_only<UdpListenConfig>(rd, it, "UdpListenConfig"); });
    return field(rd, c.http, [&](const Item& it) { return read_http(rd, it); });
  });
  if (!ok) return std::unexpected(ok.error());
  return c;
}

constexpr FieldKeys kGlobalFields[] = {{"sync_group", {"syncGroup"}}, {"routing_hint", {"routingHint"}}};

std::expected<Global, Error> read_global(Reader& r, const Item& head) {
  Global c;
  auto ok = read_record(r, head, "Global", kGlobalFields, [&](std::size_t f, Reader& rd) {
    // Both values are limited to 32 bits: 4294967296 is refused and not cut down to 0.
    return field(rd, f == 0 ? c.sync_group : c.routing_hint, [](const Item& it) { return as_uint<std::uint32_t>(it, "u32"); });
  });
  if (!ok) return std::unexpected(ok.error());
  return c;
}

constexpr FieldKeys kTopFields[] = {
    {"peer_to_peer", {"peerToPeer"}}, {"cloud", {}}, {"connect", {}}, {"listen", {}}, {"global", {}}};

// ---- Writing ---------------------------------------------------------------------------
//
// One walk over the record feeds both forms: an emitter receives keys in declaration order.

std::vector<std::string> sorted(const std::unordered_set<std::string>& set) {
  // The iteration order of an unordered set is unspecified; sorting makes equal configurations
  // produce the same output.
  std::vector<std::string> v(set.begin(), set.end());
  std::sort(v.begin(), v.end());
  return v;
}

std::expected<std::string, Error> path_text(const std::filesystem::path& p) {
  const std::string& s = p.native();
  // CBOR and JSON texts are UTF-8, while a POSIX path may hold other bytes. Such a path fails the
  // whole write instead of being altered.
  if (!valid_utf8(s)) return std::unexpected(cbor::custom("path contains invalid UTF-8 characters"));
  return s;
}

// Nodes of the written tree: built once, then emitted as CBOR or as JSON.
struct Node {
  // Tells which of the members below counts; the others keep their defaults.
  enum class Kind { Null, Bool, UInt, Text, Array, Map } kind = Kind::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::string text;
  std::vector<Node> items;
  // Map members: keys[i] names values[i] (a vector of pairs would need Node complete here).
  std::vector<std::string_view> keys;
  // Same length as `keys` at all times, since add appends to both.
  std::vector<Node> values;

  // A default Node is already of kind Null.
  static Node null() { return {}; }
  static Node boolean(bool v) { Node n; n.kind = Kind::Bool; n.b = v; return n; }
  static Node uint(std::uint64_t v) { Node n; n.kind = Kind::UInt; n.u = v; return n; }
  static Node str(std::string v) { Node n; n.kind = Kind::Text; n.text = std::move(v); return n; }
  static Node texts(const std::vector<std::string>& v) {
    Node n;
    n.kind = Kind::Array;
    for (const auto& s : v) n.items.push_back(str(s));
    return n;
  }
  static Node map() { Node n; n.kind = Kind::Map; return n; }
  // Appends without looking for a repeated key. The key is held as a view, so its characters must
  // outlive the tree; build passes string literals. Returning a reference allows calls to be
  // chained.
  Node& add(std::string_view key, Node v) {
    keys.push_back(key);
    values.push_back(std::move(v));
    return *this;
  }
};

// Builds the whole tree or fails with the first value that cannot be written: a retry interval too
// long for 64-bit milliseconds or a TLS path that is no UTF-8. With `redact` set, the signing key
// and the CA key are replaced by kRedacted.
std::expected<Node, Error> build(const TransportConfig& c, bool redact) {
  Node ble = Node::map();
  const auto& b = c.peer_to_peer.bluetooth_le;
  ble.add("enabled", Node::boolean(b.enabled));
  // An absent Bluetooth option is left out altogether, where an absent TLS path is written as
  // null.
  if (b.advertisement_power) ble.add("advertisement_power", Node::str(std::string(advertisement_power_name(*b.advertisement_power))));
  if (b.advertisement_interval)
    ble.add("advertisement_interval", Node::str(std::string(advertisement_frequency_name(*b.advertisement_interval))));
  if (b.max_outgoing) ble.add("max_outgoing", Node::uint(*b.max_outgoing));
  Node lan = Node::map();
  lan.add("enabled", Node::boolean(c.peer_to_peer.lan.enabled))
      .add("mdns_enabled", Node::boolean(c.peer_to_peer.lan.mdns_enabled))
      .add("multicast_enabled", Node::boolean(c.peer_to_peer.lan.multicast_enabled));
  Node p2p = Node::map();
  // add returns an lvalue reference even on a temporary, so the std::move around
  // Node::map().add(...) is what avoids a copy of the node.
  p2p.add("bluetooth_le", std::move(ble))
      .add("lan", std::move(lan))
      .add("wifi_aware", std::move(Node::map().add("enabled", Node::boolean(c.peer_to_peer.wifi_aware.enabled))))
      .add("awdl", std::move(Node::map().add("enabled", Node::boolean(c.peer_to_peer.awdl.enabled))));

  Node cloud = Node::map();
  cloud.add("enabled", Node::boolean(c.cloud.enabled)).add("sync_url", Node::str(c.cloud.sync_url));

  // Sub-millisecond parts are rounded away here, so a finer interval does not survive a round
  // trip.
  auto ms = c.connect.retry_interval.to_millis_rounded();
  if (!ms) return std::unexpected(cbor::custom("Failed to serialize value as the value cannot be represented."));
  Node connect = Node::map();
  connect.add("tcp_servers", Node::texts(sorted(c.connect.tcp_servers)))
      .add("websocket_urls", Node::texts(sorted(c.connect.websocket_urls)))
      .add("retry_interval", Node::uint(*ms));

  Node tcp = Node::map();
  tcp.add("enabled", Node::boolean(c.listen.tcp.enabled))
      .add("interface_ip", Node::str(c.listen.tcp.interface_ip))
      .add("port", Node::uint(c.listen.tcp.port));
  const auto& h = c.listen.http;
  Node http = Node::map();
  http.add("enabled", Node::boolean(h.enabled))
      .add("interface_ip", Node::str(h.interface_ip))
      .add("port", Node::uint(h.port))
      .add("websocket_sync", Node::boolean(h.websocket_sync));
  // Each pair holds a key and a pointer to the optional path, so *path is the optional and **path
  // the path inside it.
  for (auto [key, path] : {std::pair{std::string_view("tls_key_path"), &h.tls_key_path},
                           std::pair{std::string_view("tls_certificate_path"), &h.tls_certificate_path}}) {
    if (!*path) {
      http.add(key, Node::null());
      continue;
    }
    auto t = path_text(**path);
    if (!t) return std::unexpected(t.error());
    http.add(key, Node::str(std::move(*t)));
  }
  if (h.is_identity_provider) http.add("is_identity_provider", Node::boolean(*h.is_identity_provider));
  // Redaction replaces the value but keeps the key, so a reader still sees that a signing key is
  // set. The verifying keys below are written in full in both modes.
  if (h.identity_provider_signing_key)
    http.add("identity_provider_signing_key", Node::str(redact ? std::string(kRedacted) : *h.identity_provider_signing_key));
  if (h.identity_provider_verifying_keys) http.add("identity_provider_verifying_keys", Node::texts(*h.identity_provider_verifying_keys));
  if (h.ca_key) http.add("ca_key", Node::str(redact ? std::string(kRedacted) : *h.ca_key));
  Node listen = Node::map();
  listen.add("tcp", std::move(tcp))
      .add("udp", std::move(Node::map().add("enabled", Node::boolean(c.listen.udp.enabled))))
      .add("http", std::move(http));

  Node global = Node::map();
  global.add("sync_group", Node::uint(c.global.sync_group)).add("routing_hint", Node::uint(c.global.routing_hint));

  // Members follow the order of kTopFields. CBOR output keeps it, while emit_json sorts the keys.
  Node top = Node::map();
  top.add("peer_to_peer", std::move(p2p))
      .add("cloud", std::move(cloud))
      .add("connect", std::move(connect))
      .add("listen", std::move(listen))
      .add("global", std::move(global));
  return top;
}

void emit_cbor(const Node& n, cbor::Writer& w) {
  switch (n.kind) {
    case Node::Kind::Null: w.null(); break;
    case Node::Kind::Bool: w.boolean(n.b); break;
    case Node::Kind::UInt: w.u64(n.u); break;
    case Node::Kind::Text: w.text(n.text); break;
    case Node::Kind::Array:
      // The length goes first, so exactly that many items have to follow; for a map it counts key
      // and value pairs.
      w.array(n.items.size());
      for (const auto& i : n.items) emit_cbor(i, w);
      break;
    case Node::Kind::Map:
      w.map(n.keys.size());
      for (std::size_t i = 0; i < n.keys.size(); ++i) {
        w.text(n.keys[i]);
        emit_cbor(n.values[i], w);
      }
      break;
  }
}

boost::json::value emit_json(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return nullptr;
    case Node::Kind::Bool: return n.b;
    case Node::Kind::UInt: return n.u;
    case Node::Kind::Text: return boost::json::string(n.text);
    case Node::Kind::Array: {
      boost::json::array a;
      for (const auto& i : n.items) a.push_back(emit_json(i));
      return a;
    }
    case Node::Kind::Map: {
      // Members held in byte-wise key order.
      std::vector<std::size_t> order(n.keys.size());
      // Sorts positions instead of the keys themselves, so keys and values stay paired without
      // changing the const node.
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return n.keys[a] < n.keys[b]; });
      boost::json::object o;
      // boost::json::object keeps insertion order, so inserting in sorted order fixes the output:
      // cloud, connect, global, listen, peer_to_peer at the top level.
      for (std::size_t i : order) o.emplace(n.keys[i], emit_json(n.values[i]));
      return o;
    }
  }
  // Reached by no enumerator, as each case above returns; it gives the function a value on every
  // path.
  return nullptr;
}

// Components of a path, ignoring empty and "." components after the first.
std::vector<std::string> path_components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  bool first = true;
  for (const auto& c : p) {
    const std::string& s = c.native();
    // Makes "/a//b/./c/" and "/a/b/c" give the same list. A leading "." is kept, so "./a" and "a"
    // differ, and ".." is never resolved.
    if (!first && (s.empty() || s == ".")) continue;
    first = false;
    out.push_back(s);
  }
  return out;
}

bool same_path(const std::optional<std::filesystem::path>& a, const std::optional<std::filesystem::path>& b) {
  // Once the presence of both sides is known to agree, testing `a` alone is enough: two absent
  // paths are equal.
  if (a.has_value() != b.has_value()) return false;
  return !a || path_components(*a) == path_components(*b);
}

}  // namespace

std::string_view advertisement_power_name(ZeltoAdvertisementPower p) noexcept {
  // The mask keeps any value inside the table: 5 would read as entry 1, "Low".
  return kPowerNames[static_cast<std::size_t>(p) & 3];
}

std::string_view advertisement_frequency_name(ZeltoAdvertisementFrequency f) noexcept {
  auto i = static_cast<std::size_t>(f);
  // Out-of-range values read as "High", unlike the wrap-around used for the power names.
  return i < kFrequencyNames.size() ? kFrequencyNames[i] : "High";
}

std::optional<std::uint64_t> TransportDuration::to_millis_rounded() const {
  // Widened before the multiplication, because seconds times 1000 can exceed 64 bits; the range is
  // checked once the rounding is done.
  unsigned __int128 ms = static_cast<unsigned __int128>(secs) * 1000 + nanos / 1000000;
  // Half a millisecond rounds up: 1 s and 1500000 ns give 1000 + 1, and the remainder of 500000
  // makes it 1002.
  if (nanos % 1000000 >= 500000) ms += 1;
  if (ms > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

// Compares member by member, because the TLS paths go through same_path, which ignores repeated
// and trailing slashes. A member added to the struct has to be added here too, or two differing
// configurations would compare equal.
bool operator==(const HttpListenConfig& a, const HttpListenConfig& b) {
  return a.enabled == b.enabled && a.port == b.port && a.websocket_sync == b.websocket_sync &&
         a.interface_ip == b.interface_ip && same_path(a.tls_key_path, b.tls_key_path) &&
         same_path(a.tls_certificate_path, b.tls_certificate_path) && a.is_identity_provider == b.is_identity_provider &&
         a.identity_provider_signing_key == b.identity_provider_signing_key &&
         a.identity_provider_verifying_keys == b.identity_provider_verifying_keys && a.ca_key == b.ca_key;
}

// Looks only at WiFi Aware. Neither from_cbor nor to_cbor calls it, so a configuration can be read
// and written without passing this check.
std::expected<void, ValidationError> TransportConfig::validate() const {
  if (peer_to_peer.wifi_aware.enabled) {
    return std::unexpected(ValidationError{
        "The following P2P transports are enabled in the transport config but are not supported in the current "
        "environment: WiFi Aware"});
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, cbor::Error> TransportConfig::to_cbor() const {
  // Not redacted: from_cbor has to get the real keys back, so these bytes contain the secrets.
  auto tree = build(*this, false);
  if (!tree) return std::unexpected(tree.error());
  cbor::Writer w;
  emit_cbor(*tree, w);
  return w.take();
}

std::expected<boost::json::value, cbor::Error> TransportConfig::to_json() const {
  // Always redacted, so the JSON form shows which secrets are set but cannot restore them.
  auto tree = build(*this, true);
  if (!tree) return std::unexpected(tree.error());
  return emit_json(*tree);
}

std::expected<std::string, cbor::Error> TransportConfig::to_json_string() const {
  auto v = to_json();
  if (!v) return std::unexpected(v.error());
  return boost::json::serialize(*v);
}

std::expected<TransportConfig, cbor::Error> TransportConfig::from_cbor(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto head = r.next();
  if (!head) return std::unexpected(head.error());
  // Starts from the defaults, so an empty map is valid input and yields a default configuration.
  TransportConfig c;
  auto ok = read_record(r, *head, "TransportConfig", kTopFields, [&](std::size_t f, Reader& rd) -> std::expected<void, Error> {
    switch (f) {
      case 0: return field(rd, c.peer_to_peer, [&](const Item& it) { return read_p2p(rd, it); });
      case 1: return field(rd, c.cloud, [&](const Item& it) { return read_cloud(rd, it); });
      case 2: return field(rd, c.connect, [&](const Item& it) { return read_connect(rd, it); });
      case 3: return field(rd, c.listen, [&](const Item& it) { return read_listen(rd, it); });
      default: return field(rd, c.global, [&](const Item& it) { return read_global(rd, it); });
    }
  });
  if (!ok) return std::unexpected(ok.error());
  // Runs after the top-level record is complete; if it fails, the configuration just read is
  // discarded.
  if (auto fin = r.finish(); !fin) return std::unexpected(fin.error());
  return c;
}

// Works on a copy and leaves the original untouched. Only keys that are set get the placeholder,
// so presence stays visible, as in the JSON form.
TransportConfig TransportConfig::redacted() const {
  TransportConfig copy = *this;
  auto& http = copy.listen.http;
  if (http.identity_provider_signing_key) http.identity_provider_signing_key = std::string(kRedacted);
  if (http.ca_key) http.ca_key = std::string(kRedacted);
  return copy;
}

}  // namespace zelto::types
