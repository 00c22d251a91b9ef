/*
 * Converts a certificate configuration of three lists to and from CBOR and JSON. Both readers take
 * either a map keyed by name or an array in field order; both writers produce the named form. A
 * field's position in kKeys is its number throughout: the CBOR reader turns each key or array
 * position into that number and collects values in a tuple of optionals, which become the result
 * once all three are present. CBOR failures are returned as cbor::Error, JSON failures as plain
 * text.
 */
#include "auth/link/config.h"

#include <boost/json.hpp>

#include <array>
#include <optional>

#include "cbor/reader.h"
#include "cbor/writer.h"

namespace zelto::auth::link {

namespace {

// The order is part of the format, since the array forms have no names. It must also match the
// tuple positions in Fields and the cases in read_field and has, so a new or moved key means
// changing all of them.
constexpr std::array<std::string_view, 3> kKeys = {"user_certificate_chain", "trust_anchors_pem",
                                                   "permission_certificates"};
constexpr std::string_view kArrayExpectation = "struct ZsoqCertificateConfig with 3 elements";

using Bytes = std::vector<std::uint8_t>;
using Fields = std::tuple<std::optional<std::vector<Bytes>>, std::optional<std::vector<std::string>>,
                          std::optional<std::vector<Bytes>>>;

// Writes one integer per byte and not a CBOR byte string: {1, 200} becomes the array [1, 200].
void write_bytes(cbor::Writer& w, const Bytes& b) {
  w.array(b.size());
  for (auto v : b) w.u64(v);
}

// The rest of a byte string whose head was read: an array of byte values as the writers write
// it, or a CBOR byte string.
std::expected<Bytes, cbor::Error> bytes_from(const cbor::Item& head, cbor::Reader& r) {
  if (head.type == cbor::Type::Bytes) return head.bytes();
  if (head.type != cbor::Type::Array) return std::unexpected(cbor::invalid_type(cbor::describe(head), "a sequence"));
  Bytes out;
  // The claimed length comes from the input, so it is capped by what the reader has left: a head
  // that claims a billion elements with 10 bytes remaining reserves 10. An indefinite array states
  // no length and simply grows.
  if (!head.indefinite) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(head.arg, r.remaining())));
  for (;;) {
    auto e = r.next();
    if (!e) return std::unexpected(e.error());
    if (e->type == cbor::Type::End) break;
    // Negative numbers have a CBOR type of their own and are refused along with 256 and above, so
    // the cast below cannot lose anything.
    if (e->type != cbor::Type::Unsigned || e->arg > 255)
      return std::unexpected(cbor::invalid_value(cbor::describe(*e), "u8"));
    out.push_back(static_cast<std::uint8_t>(e->arg));
  }
  return out;
}

// The reader is not needed, but list_from passes it to every element function, so the parameter
// has to be there.
std::expected<std::string, cbor::Error> text_from(const cbor::Item& head, cbor::Reader&) {
  if (head.type != cbor::Type::Text) return std::unexpected(cbor::invalid_type(cbor::describe(head), "a string"));
  return head.text();
}

// An array whose elements `element` reads from their heads.
template <class T, class F>
std::expected<std::vector<T>, cbor::Error> list_from(const cbor::Item& head, cbor::Reader& r, F element) {
  if (head.type != cbor::Type::Array) return std::unexpected(cbor::invalid_type(cbor::describe(head), "a sequence"));
  std::vector<T> out;
  for (;;) {
    auto e = r.next();
    if (!e) return std::unexpected(e.error());
    if (e->type == cbor::Type::End) break;
    // The function must consume the element completely; otherwise the next r.next() would return a
    // part of this element as if it were a new one.
    auto v = element(*e, r);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// The field's value, whose head was read.
std::expected<void, cbor::Error> read_field(std::size_t index, const cbor::Item& head, cbor::Reader& r,
                                            Fields& fields) {
  // Callers pass 0, 1 or 2, so default stands for the third field. The tuple is set only after the
  // whole list has been read, so a failed field stays empty.
  switch (index) {
    case 0: {
      auto v = list_from<Bytes>(head, r, bytes_from);
      if (!v) return std::unexpected(v.error());
      std::get<0>(fields) = std::move(*v);
      return {};
    }
    case 1: {
      auto v = list_from<std::string>(head, r, text_from);
      if (!v) return std::unexpected(v.error());
      std::get<1>(fields) = std::move(*v);
      return {};
    }
    default: {
      auto v = list_from<Bytes>(head, r, bytes_from);
      if (!v) return std::unexpected(v.error());
      std::get<2>(fields) = std::move(*v);
      return {};
    }
  }
}

// Tells whether a field has been read, not whether it has content: an empty list counts as
// present, which lets the callers distinguish it from a missing key.
bool has(const Fields& f, std::size_t i) {
  return i == 0 ? std::get<0>(f).has_value() : i == 1 ? std::get<1>(f).has_value() : std::get<2>(f).has_value();
}

// ---- JSON ----

std::expected<Bytes, std::string> json_bytes(const boost::json::value& v) {
  const auto* a = v.if_array();
  if (a == nullptr) return std::unexpected("invalid type: expected a sequence");
  Bytes out;
  out.reserve(a->size());
  for (const auto& e : *a) {
    // Boost.JSON parses small non-negative numbers as int64, while to_json creates uint64 values,
    // so both kinds must be accepted for text and for values built in memory.
    const auto* n = e.if_uint64();
    std::int64_t signed_value = 0;
    if (n == nullptr && e.is_int64()) signed_value = e.get_int64();
    std::uint64_t value = n ? *n : static_cast<std::uint64_t>(signed_value);
    // For -1 the sign test refuses; for 256 the range test does. A double is neither integer kind
    // and is refused even when it is whole, such as 3.0.
    if ((n == nullptr && (!e.is_int64() || signed_value < 0)) || value > 255)
      return std::unexpected("invalid value: expected u8");
    out.push_back(static_cast<std::uint8_t>(value));
  }
  return out;
}

// Stops at the first element that fails and returns its error, with no part of the list.
template <class T, class F>
std::expected<std::vector<T>, std::string> json_list(const boost::json::value& v, F element) {
  const auto* a = v.if_array();
  if (a == nullptr) return std::unexpected("invalid type: expected a sequence");
  std::vector<T> out;
  for (const auto& e : *a) {
    auto x = element(e);
    if (!x) return std::unexpected(x.error());
    out.push_back(std::move(*x));
  }
  return out;
}

std::expected<std::string, std::string> json_text(const boost::json::value& v) {
  const auto* s = v.if_string();
  if (s == nullptr) return std::unexpected("invalid type: expected a string");
  return std::string(s->data(), s->size());
}

// The three pointers must not be null; from_json makes sure of that. Fields are converted in kKeys
// order, so when several are bad the first one's error is returned.
std::expected<ZsoqCertificateConfig, std::string> json_fields(const boost::json::value* chain,
                                                              const boost::json::value* anchors,
                                                              const boost::json::value* permissions) {
  ZsoqCertificateConfig out;
  auto c = json_list<Bytes>(*chain, json_bytes);
  if (!c) return std::unexpected(c.error());
  auto t = json_list<std::string>(*anchors, json_text);
  if (!t) return std::unexpected(t.error());
  auto p = json_list<Bytes>(*permissions, json_bytes);
  if (!p) return std::unexpected(p.error());
  return ZsoqCertificateConfig{std::move(*c), std::move(*t), std::move(*p)};
}

}  // namespace

void ZsoqCertificateConfig::write_cbor(cbor::Writer& w) const {
  // Keys and values follow in a fixed order, so equal configurations give equal bytes. The count
  // of 3 must match the pairs written below.
  w.map(3);
  w.text(kKeys[0]);
  w.array(user_certificate_chain.size());
  for (const auto& c : user_certificate_chain) write_bytes(w, c);
  w.text(kKeys[1]);
  w.array(trust_anchors_pem.size());
  for (const auto& t : trust_anchors_pem) w.text(t);
  w.text(kKeys[2]);
  w.array(permission_certificates.size());
  for (const auto& c : permission_certificates) write_bytes(w, c);
}

std::vector<std::uint8_t> ZsoqCertificateConfig::to_cbor() const {
  std::vector<std::uint8_t> out;
  // The writer puts its output into the vector it is given, which is why out can be returned
  // without asking the writer for anything.
  cbor::Writer w(out);
  write_cbor(w);
  return out;
}

// Reads one configuration and leaves the reader just behind it, so it can also serve for a value
// inside a larger one. Trailing input is not checked here.
std::expected<ZsoqCertificateConfig, cbor::Error> ZsoqCertificateConfig::read_cbor(cbor::Reader& r) {
  auto head = r.next();
  if (!head) return std::unexpected(head.error());
  Fields fields;
  if (head->type == cbor::Type::Array) {
    std::size_t n = 0;
    for (;; ++n) {
      auto e = r.next();
      if (!e) return std::unexpected(e.error());
      if (e->type == cbor::Type::End) break;
      // Refuses a fourth element before reading further. A definite array of 5 is reported with
      // length 5; an indefinite one has no known length and is reported as 4, the number of
      // elements seen.
      if (n == 3) return std::unexpected(cbor::invalid_length(head->indefinite ? 4 : head->arg, kArrayExpectation));
      if (auto f = read_field(n, *e, r, fields); !f) return std::unexpected(f.error());
    }
    if (n < 3) return std::unexpected(cbor::invalid_length(n, kArrayExpectation));
  } else if (head->type == cbor::Type::Map) {
    for (;;) {
      auto key = r.next();
      if (!key) return std::unexpected(key.error());
      if (key->type == cbor::Type::End) break;
      std::optional<std::size_t> index;
      if (key->type == cbor::Type::Text || key->type == cbor::Type::Bytes) {
        auto k = key->type == cbor::Type::Text ? key->text() : std::string(key->bytes().begin(), key->bytes().end());
        for (std::size_t i = 0; i < kKeys.size(); ++i) {
          if (k == kKeys[i]) index = i;
        }
      } else if (auto s = r.skip_rest(*key); !s) {
        return std::unexpected(s.error());
      }
      // The key has been consumed in full by now, whatever its type, so a single skip passes over
      // its value and the loop continues at the next key.
      if (!index) {
        if (auto s = r.skip(); !s) return std::unexpected(s.error());
        continue;
      }
      // Tested before the value is read, so the first value is never overwritten, and a repeated
      // key is an error even if both values are equal.
      if (has(fields, *index)) return std::unexpected(cbor::duplicate_field(kKeys[*index]));
      auto value = r.next();
      if (!value) return std::unexpected(value.error());
      if (auto f = read_field(*index, *value, r, fields); !f) return std::unexpected(f.error());
    }
    // Runs after the map's end because keys may come in any order. The first gap in kKeys order is
    // reported.
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (!has(fields, i)) return std::unexpected(cbor::missing_field(kKeys[i]));
    }
  } else {
    return std::unexpected(cbor::invalid_type(cbor::describe(*head), "struct ZsoqCertificateConfig"));
  }
  // The optionals can be dereferenced without a test: the array branch has read exactly three
  // fields, and the map branch has checked each one.
  return ZsoqCertificateConfig{std::move(*std::get<0>(fields)), std::move(*std::get<1>(fields)),
                               std::move(*std::get<2>(fields))};
}

std::expected<ZsoqCertificateConfig, cbor::Error> ZsoqCertificateConfig::from_cbor(std::span<const std::uint8_t> bytes) {
  cbor::Reader r(bytes);
  auto out = read_cbor(r);
  if (!out) return out;
  // Turns "one configuration" into "nothing but one configuration": bytes left after the value
  // make the whole input fail.
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return out;
}

boost::json::value ZsoqCertificateConfig::to_json() const {
  auto bytes = [](const Bytes& b) {
    boost::json::array a;
    // The wide unsigned type makes each byte a JSON number; json_bytes accepts that kind when the
    // value is read back.
    for (auto v : b) a.emplace_back(static_cast<std::uint64_t>(v));
    return a;
  };
  boost::json::object o;
  boost::json::array chain, anchors, permissions;
  for (const auto& c : user_certificate_chain) chain.emplace_back(bytes(c));
  for (const auto& t : trust_anchors_pem) anchors.emplace_back(t);
  for (const auto& c : permission_certificates) permissions.emplace_back(bytes(c));
  // Boost.JSON keeps insertion order, so serialized text lists the members in kKeys order.
  o[kKeys[0]] = std::move(chain);
  o[kKeys[1]] = std::move(anchors);
  o[kKeys[2]] = std::move(permissions);
  return o;
}

std::expected<ZsoqCertificateConfig, std::string> ZsoqCertificateConfig::from_json(const boost::json::value& v) {
  if (const auto* a = v.if_array()) {
    // Only the message is kept, because the JSON side reports its errors as strings.
    if (a->size() < 3) return std::unexpected(cbor::invalid_length(a->size(), kArrayExpectation).message);
    // Arrays must have exactly three elements, whereas an object may carry further members, which
    // the lookup below never looks at.
    if (a->size() > 3) return std::unexpected("trailing characters");
    return json_fields(&(*a)[0], &(*a)[1], &(*a)[2]);
  }
  const auto* o = v.if_object();
  if (o == nullptr) return std::unexpected("invalid type: expected struct ZsoqCertificateConfig");
  std::array<const boost::json::value*, 3> found{};
  // All names are looked up before any value is converted, so a missing key is reported ahead of a
  // bad value: {"trust_anchors_pem": 5} fails for want of user_certificate_chain.
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    found[i] = o->if_contains(kKeys[i]);
    if (found[i] == nullptr) return std::unexpected(cbor::missing_field(kKeys[i]).message);
  }
  return json_fields(found[0], found[1], found[2]);
}

}  // namespace zelto::auth::link
