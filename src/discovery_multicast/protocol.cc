/*
 * Encodes and decodes the multicast discovery message: a TLV envelope whose first type tag selects
 * a CBOR or a JSON body, which wraps five fields in a single entry named Active. Writing produces
 * CBOR with text keys in a fixed order, while reading also accepts numeric keys in CBOR and a
 * positional array in JSON. CBOR is read through a bounds-checked cursor and JSON through
 * Boost.JSON, and both gather their values in one record whose last step decides which absent
 * fields are errors. Malformed input is reported as a DecodeError value.
 */
#include "discovery_multicast/protocol.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <limits>
#include <optional>

#include "logging/panic.h"
#include "text_utils/debug_text.h"
#include "text_utils/utf8.h"
#include "tlv/envelope.h"

namespace zelto::discovery_multicast::protocol {

namespace {

// Bounds nesting in both formats. Skipping CBOR recurses once per level, so without a limit a
// small datagram of nested arrays could exhaust the stack.
constexpr std::size_t kMaxDepth = 128;
// The order is part of the format: an index here is the numeric CBOR key, the position in a JSON
// array, and the index used by Fields::has, read_field and DuplicateScan::seen.
constexpr std::array<std::string_view, 5> kFieldNames = {"app_id", "sync_group", "announce", "port", "adv_ms"};
constexpr std::uint64_t kTagJson = 8;
// This tag and the next one both lead to the CBOR decoder.
constexpr std::uint64_t kTagCbor = 9;
constexpr std::uint64_t kTagCborAlt = 35;

DecodeError err(std::string m) { return DecodeError{std::move(m)}; }

// ------------------------------------------------------------------ writing

void put_head(std::vector<std::uint8_t>& out, std::uint8_t major, std::uint64_t n) {
  // The major type fills the top three bits of the first byte; the low five hold a small value or
  // the code for the argument's width. The argument takes the shortest form that fits, most
  // significant byte first. Port 5000 is 0x1388, so with major type 0 it becomes 19 13 88.
  const auto m = static_cast<std::uint8_t>(major << 5);
  if (n < 24) {
    out.push_back(static_cast<std::uint8_t>(m | n));
  } else if (n <= 0xFF) {
    out.push_back(m | 24);
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(m | 25);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFFFFFFFFu) {
    out.push_back(m | 26);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
  } else {
    out.push_back(m | 27);
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
  }
}

void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
  // The length counts bytes, not characters. The text is copied as it stands, and read_text
  // refuses it on the other side if it is not UTF-8.
  put_head(out, 3, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

// ------------------------------------------------------------------ reading CBOR

struct Head {
  std::uint8_t major = 0;
  std::uint8_t info = 0;
  std::uint64_t value = 0;  // the argument; meaningless for indefinite lengths
  bool indefinite = false;
};

// A forward-only cursor over borrowed bytes: the input must outlive the reader and the spans it
// returns. pos_ never passes the end, which keeps the subtractions in the length checks from
// wrapping.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  bool at_end() const { return pos_ == in_.size(); }
  // Looks at the next byte without consuming it, so callers can test for the break byte 0xFF
  // before they read an item.
  std::optional<std::uint8_t> peek() const {
    if (at_end()) return std::nullopt;
    return in_[pos_];
  }

  std::expected<Head, DecodeError> head() {
    if (at_end()) return std::unexpected(err("unexpected end of CBOR input"));
    const std::uint8_t b = in_[pos_++];
    // Splits the byte into major type and additional info. 0x19 gives major 0 and info 25, so two
    // more bytes follow, and 13 88 accumulate to 5000.
    Head h{static_cast<std::uint8_t>(b >> 5), static_cast<std::uint8_t>(b & 0x1F), 0, false};
    if (h.info < 24) {
      h.value = h.info;
    } else if (h.info <= 27) {
      // Info 24, 25, 26 and 27 stand for 1, 2, 4 and 8 argument bytes.
      const std::size_t n = std::size_t{1} << (h.info - 24);
      if (in_.size() - pos_ < n) return std::unexpected(err("unexpected end of CBOR input"));
      for (std::size_t i = 0; i < n; ++i) h.value = (h.value << 8) | in_[pos_++];
    } else if (h.info == 31 && h.major >= 2 && h.major <= 5) {
      h.indefinite = true;
    } else if (h.info == 31 && h.major == 7) {
      h.indefinite = true;  // the break code; callers that expect an item refuse it
    } else {
      return std::unexpected(err("invalid CBOR header byte"));
    }
    return h;
  }

  std::expected<std::span<const std::uint8_t>, DecodeError> bytes(std::uint64_t n) {
    // Compares with what is left instead of computing pos_ + n, which could overflow for a 64-bit
    // length taken from the input.
    if (in_.size() - pos_ < n) return std::unexpected(err("unexpected end of CBOR input"));
    auto out = in_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

  // Skips one whole item whose head was read already.
  std::expected<void, DecodeError> skip_rest(const Head& h, std::size_t depth) {
    // Checked on entry at each level, before any further recursion for that item.
    if (depth > kMaxDepth) return std::unexpected(err("CBOR nesting too deep"));
    switch (h.major) {
      case 0:
      case 1: return {};
      case 2:
      case 3:
        if (!h.indefinite) {
          if (auto b = bytes(h.value); !b) return std::unexpected(b.error());
          return {};
        }
        // An indefinite string is a run of chunks ended by a break. Each chunk must be a string of
        // the same major type with a definite length, so chunks cannot nest.
        for (;;) {
          auto c = head();
          if (!c) return std::unexpected(c.error());
          if (c->major == 7 && c->indefinite) return {};
          if (c->major != h.major || c->indefinite) return std::unexpected(err("invalid chunk in indefinite string"));
          if (auto b = bytes(c->value); !b) return std::unexpected(b.error());
        }
      case 4:
      case 5: {
        // A map entry is two items, key and value. The inner loop counts them separately because
        // doubling a 64-bit entry count could overflow.
        const std::uint64_t per = h.major == 5 ? 2 : 1;
        if (!h.indefinite) {
          // A huge claimed count does not keep this running: each item consumes at least one byte,
          // so the loop fails as soon as the input runs out.
          for (std::uint64_t i = 0; i < h.value; ++i) {
            for (std::uint64_t k = 0; k < per; ++k) {
              if (auto s = skip_item(depth + 1); !s) return s;
            }
          }
          return {};
        }
        for (;;) {
          // The break is looked for only between whole entries. One that stands in place of a map
          // value reaches skip_rest as an item and is refused there.
          if (peek() == std::optional<std::uint8_t>(0xFF)) {
            ++pos_;
            return {};
          }
          for (std::uint64_t k = 0; k < per; ++k) {
            if (auto s = skip_item(depth + 1); !s) return s;
          }
        }
      }
      // The tag number was the argument of the head; the one item it applies to still follows. It
      // counts as a level, so chains of tags are bounded too.
      case 6: return skip_item(depth + 1);
      default:
        if (h.indefinite) return std::unexpected(err("unexpected CBOR break"));
        return {};  // simple values and floats: the head carried their bytes
    }
  }

  std::expected<void, DecodeError> skip_item(std::size_t depth) {
    auto h = head();
    if (!h) return std::unexpected(h.error());
    return skip_rest(*h, depth);
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

std::string major_name(std::uint8_t major) {
  switch (major) {
    case 0: return "unsigned integer";
    case 1: return "negative integer";
    case 2: return "byte string";
    case 3: return "text string";
    case 4: return "array";
    case 5: return "map";
    case 6: return "tag";
    default: return "simple value";
  }
}

// Reads a definite-length string and copies it out of the input. Chunked strings are refused here
// although skip_item accepts them in ignored values. The field name serves only the error texts.
std::expected<std::string, DecodeError> read_text(Reader& r, std::string_view field) {
  auto h = r.head();
  if (!h) return std::unexpected(h.error());
  if (h->major != 3 || h->indefinite) {
    return std::unexpected(err("invalid type for field `" + std::string(field) + "`: " + major_name(h->major) +
                               ", expected a string"));
  }
  auto b = r.bytes(h->value);
  if (!b) return std::unexpected(b.error());
  if (!text_utils::is_utf8(*b)) return std::unexpected(err("field `" + std::string(field) + "` is not UTF-8"));
  return std::string(b->begin(), b->end());
}

// The limit is checked on the full 64-bit value, so the callers' narrowing casts lose nothing: a
// port of 65536 is an error and does not become 0.
std::expected<std::uint64_t, DecodeError> read_uint(Reader& r, std::string_view field, std::uint64_t max) {
  auto h = r.head();
  if (!h) return std::unexpected(h.error());
  if (h->major != 0) {
    return std::unexpected(err("invalid type for field `" + std::string(field) + "`: " + major_name(h->major) +
                               ", expected an unsigned integer"));
  }
  if (h->value > max) return std::unexpected(err("field `" + std::string(field) + "` out of range"));
  return h->value;
}

// The five fields as they are found, by name or position.
struct Fields {
  // Optionals keep "not seen yet" apart from a genuine zero or empty string; duplicate detection
  // and the check for missing fields both depend on that.
  std::optional<std::string> app_id;
  std::optional<std::uint32_t> sync_group;
  std::optional<std::string> announce;
  std::optional<std::uint16_t> port;
  std::optional<std::uint32_t> adv_ms;

  // Takes an index into kFieldNames. Anything above 3 is answered as adv_ms, so callers must pass
  // a valid index.
  bool has(std::size_t i) const {
    switch (i) {
      case 0: return app_id.has_value();
      case 1: return sync_group.has_value();
      case 2: return announce.has_value();
      case 3: return port.has_value();
      default: return adv_ms.has_value();
    }
  }

  // Moves the strings out, hence callable on an rvalue only. The first missing field in this order
  // is the one reported. sync_group is the one field that may be absent, and then counts as 0.
  std::expected<MulticastMessage, DecodeError> finish() && {
    if (!app_id) return std::unexpected(err("missing field `app_id`"));
    if (!announce) return std::unexpected(err("missing field `announce`"));
    if (!port) return std::unexpected(err("missing field `port`"));
    if (!adv_ms) return std::unexpected(err("missing field `adv_ms`"));
    return MulticastMessage{ActiveMessage{std::move(*app_id), sync_group.value_or(0), std::move(*announce), *port,
                                          *adv_ms}};
  }
};

std::expected<void, DecodeError> read_field(Reader& r, std::size_t index, Fields& f) {
  // Tested before the value is read. As names and numbers were already mapped to one index, the
  // key "port" followed by the key 3 is a duplicate as well.
  if (f.has(index)) return std::unexpected(err("duplicate field `" + std::string(kFieldNames[index]) + "`"));
  const std::string_view name = kFieldNames[index];
  switch (index) {
    case 0: {
      auto t = read_text(r, name);
      if (!t) return std::unexpected(t.error());
      f.app_id = std::move(*t);
      return {};
    }
    case 2: {
      auto t = read_text(r, name);
      if (!t) return std::unexpected(t.error());
      f.announce = std::move(*t);
      return {};
    }
    case 3: {
      auto n = read_uint(r, name, std::numeric_limits<std::uint16_t>::max());
      if (!n) return std::unexpected(n.error());
      f.port = static_cast<std::uint16_t>(*n);
      return {};
    }
    // Indexes 1 and 4 share this branch because both are 32-bit numbers; only the destination
    // differs.
    default: {
      auto n = read_uint(r, name, std::numeric_limits<std::uint32_t>::max());
      if (!n) return std::unexpected(n.error());
      if (index == 1) {
        f.sync_group = static_cast<std::uint32_t>(*n);
      } else {
        f.adv_ms = static_cast<std::uint32_t>(*n);
      }
      return {};
    }
  }
}

// One key and its value of the variant's map.
std::expected<void, DecodeError> read_entry(Reader& r, Fields& f) {
  auto key = r.head();
  if (!key) return std::unexpected(key.error());
  // Stays empty for an unknown key, whether a foreign name or a number of 5 and above. Such an
  // entry is skipped, so additional fields do not make a message unreadable.
  std::optional<std::size_t> index;
  if (key->major == 3 && !key->indefinite) {
    auto b = r.bytes(key->value);
    if (!b) return std::unexpected(b.error());
    const std::string_view name(reinterpret_cast<const char*>(b->data()), b->size());
    for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
      if (kFieldNames[i] == name) index = i;
    }
  } else if (key->major == 0) {
    if (key->value < kFieldNames.size()) index = static_cast<std::size_t>(key->value);
  } else {
    return std::unexpected(err("invalid type for a field key: " + major_name(key->major)));
  }
  // The value must still be consumed, or it would be taken for the next key. Depth starts at 2
  // because the variant map and the field map already enclose it.
  if (!index) return r.skip_item(2);
  return read_field(r, *index, f);
}

// ------------------------------------------------------------------ reading JSON

// The parsed value keeps one member per name, so a field given twice is found on the text: the
// names of the message's members (objects at depth 2), as the parser reads them.
struct DuplicateScan {
  // Boost.JSON's basic_parser requires these limits of its handler; the largest size_t means the
  // handler adds no restriction of its own.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // Counts open arrays and objects together. In {"Active":{"port":1}} the key "Active" is met at
  // depth 1 and "port" at depth 2; objects inside an ignored member lie deeper and are not
  // checked.
  std::size_t depth = 0;
  std::string key;
  std::array<bool, 5> seen{};
  // Keeps the first repeated field; later repeats do not replace it.
  std::optional<std::string> duplicate;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return ++depth, true; }
  bool on_array_end(std::size_t, boost::system::error_code&) { return --depth, true; }
  bool on_object_begin(boost::system::error_code&) {
    // A new message object: its members start unseen.
    if (++depth == 2) seen = {};
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) { return --depth, true; }
  bool on_string_part(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    // The parser may deliver a key in pieces, for instance around an escape, so the pieces are
    // collected here and on_key adds the last one before comparing.
    key.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key.append(s.data(), s.size());
    if (depth == 2) {
      for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
        if (kFieldNames[i] != key) continue;
        if (seen[i] && !duplicate) duplicate = std::string(kFieldNames[i]);
        seen[i] = true;
      }
    }
    // Needed at every depth, not only for message members; otherwise the next key would be
    // appended to this one and match no field.
    key.clear();
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_double(double, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

std::optional<std::string> duplicate_member(std::string_view text) {
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  boost::json::basic_parser<DuplicateScan> parser(opts);
  boost::system::error_code ec;
  // The false says that no more input follows. The error code is not looked at.
  parser.write_some(false, text.data(), text.size(), ec);
  // A text that does not parse is refused by the parse that follows.
  return parser.handler().duplicate;
}

std::expected<MulticastMessage, DecodeError> from_json(const boost::json::value& v) {
  const auto* top = v.if_object();
  if (top == nullptr || top->size() != 1 || top->begin()->key() != "Active") {
    return std::unexpected(err("expected an object with the one member \"Active\""));
  }
  const auto& body = top->begin()->value();
  Fields f;
  // Stores one JSON value under its field index, with the type and range checks that read_field
  // makes for CBOR. The object and the array form both go through it.
  auto set = [&](std::size_t i, const boost::json::value& x) -> std::expected<void, DecodeError> {
    const std::string name(kFieldNames[i]);
    if (i == 0 || i == 2) {
      const auto* s = x.if_string();
      if (s == nullptr) return std::unexpected(err("invalid type for field `" + name + "`, expected a string"));
      (i == 0 ? f.app_id : f.announce) = std::string(s->begin(), s->end());
      return {};
    }
    std::uint64_t n = 0;
    // Boost.JSON holds an ordinary number such as 5000 as int64 and uses uint64 only above that
    // range, so both must be tried. Negative numbers and doubles, including 1.0, are refused.
    if (const auto* u = x.if_uint64()) {
      n = *u;
    } else if (const auto* s = x.if_int64(); s != nullptr && *s >= 0) {
      n = static_cast<std::uint64_t>(*s);
    } else {
      return std::unexpected(err("invalid type for field `" + name + "`, expected an unsigned integer"));
    }
    const std::uint64_t max = i == 3 ? 0xFFFF : 0xFFFFFFFFu;
    if (n > max) return std::unexpected(err("field `" + name + "` out of range"));
    if (i == 1) f.sync_group = static_cast<std::uint32_t>(n);
    if (i == 3) f.port = static_cast<std::uint16_t>(n);
    if (i == 4) f.adv_ms = static_cast<std::uint32_t>(n);
    return {};
  };
  if (const auto* arr = body.if_array()) {
    // Positions carry the meaning here, so all five values must be present; sync_group can be left
    // out only in the object form.
    if (arr->size() != kFieldNames.size()) return std::unexpected(err("expected an array of 5 values"));
    for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
      if (auto s = set(i, (*arr)[i]); !s) return std::unexpected(s.error());
    }
    return std::move(f).finish();
  }
  const auto* obj = body.if_object();
  if (obj == nullptr) return std::unexpected(err("expected an object or an array for \"Active\""));
  for (const auto& member : *obj) {
    // Members that match no name pass through this loop untouched, so unknown fields are ignored
    // as in CBOR.
    for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
      if (member.key() != kFieldNames[i]) continue;
      if (f.has(i)) return std::unexpected(err("duplicate field `" + std::string(kFieldNames[i]) + "`"));
      if (auto s = set(i, member.value()); !s) return std::unexpected(s.error());
    }
  }
  return std::move(f).finish();
}

}  // namespace

std::string ActiveMessage::debug() const {
  return "ActiveMessage { app_id: " + text_utils::debug_quote(app_id) + ", sync_group: " + std::to_string(sync_group) +
         ", announce: " + text_utils::debug_quote(announce) + ", port: " + std::to_string(port) +
         ", adv_ms: " + std::to_string(adv_ms) + " }";
}

std::string MulticastMessage::debug() const { return "Active(" + active.debug() + ")"; }

std::string IncomingMessage::debug() const {
  const auto addr = socket.address();
  // The colons of an IPv6 address would run into the port, so it is put in brackets, as in
  // [::1]:5000.
  std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return "IncomingMessage { socket: " + host + ":" + std::to_string(socket.port()) + ", message: " + message.debug() +
         " }";
}

std::vector<std::uint8_t> MulticastMessage::serialize() const {
  std::vector<std::uint8_t> body;
  // Room for the names and heads plus the two texts, to avoid regrowth; the vector still grows if
  // more is needed.
  body.reserve(64 + active.app_id.size() + active.announce.size());
  // Major type 5 is a map: one entry for the variant, then five for its fields. The second count
  // must equal the number of key and value pairs written below, or the decoder will misread the
  // body.
  put_head(body, 5, 1);
  put_text(body, "Active");
  put_head(body, 5, 5);
  put_text(body, "app_id");
  put_text(body, active.app_id);
  put_text(body, "sync_group");
  // Written even when it is 0, so the map always has its five entries.
  put_head(body, 0, active.sync_group);
  put_text(body, "announce");
  put_text(body, active.announce);
  put_text(body, "port");
  put_head(body, 0, active.port);
  put_text(body, "adv_ms");
  put_head(body, 0, active.adv_ms);
  tlv::TLV envelope(std::nullopt, {tlv::TypeTag::CBOR}, tlv::Value(std::move(body)));
  return tlv::encode_to_vec(envelope);
}

std::expected<MulticastMessage, DecodeError> decode_cbor_body(std::span<const std::uint8_t> body) {
  Reader r(body);
  // The externally tagged enumeration: exactly a one-entry map with the short head.
  if (r.peek() != std::optional<std::uint8_t>(0xA1)) {
    return std::unexpected(err("expected a map of one entry naming the variant"));
  }
  (void)r.head();
  auto variant = r.head();
  if (!variant) return std::unexpected(variant.error());
  if (variant->major == 3 && !variant->indefinite) {
    auto b = r.bytes(variant->value);
    if (!b) return std::unexpected(b.error());
    const std::string_view name(reinterpret_cast<const char*>(b->data()), b->size());
    if (name != "Active") {
      return std::unexpected(err("unknown variant `" + text_utils::debug_quote(name) + "`, expected `Active`"));
    }
  } else if (variant->major == 0) {
    if (variant->value != 0) return std::unexpected(err("variant index 0 <= i < 1"));
  } else {
    return std::unexpected(err("invalid type for the variant: " + major_name(variant->major)));
  }
  auto h = r.head();
  if (!h) return std::unexpected(h.error());
  // Tags in front of the field map are dropped without regard to their number. The loop is bounded
  // like the nesting elsewhere.
  for (std::size_t tags = 0; h->major == 6; ++tags) {
    if (tags > kMaxDepth) return std::unexpected(err("CBOR nesting too deep"));
    h = r.head();
    if (!h) return std::unexpected(h.error());
  }
  if (h->major != 5) return std::unexpected(err("invalid type for ActiveMessage: " + major_name(h->major)));
  Fields f;
  if (h->indefinite) {
    for (;;) {
      auto next = r.peek();
      if (!next) return std::unexpected(err("unexpected end of CBOR input"));
      // A break is accepted only where a key would stand; it is consumed so that the check for
      // trailing bytes sees the true end.
      if (*next == 0xFF) {
        (void)r.head();
        break;
      }
      if (auto e = read_entry(r, f); !e) return std::unexpected(e.error());
    }
  } else {
    for (std::uint64_t i = 0; i < h->value; ++i) {
      if (auto e = read_entry(r, f); !e) return std::unexpected(e.error());
    }
  }
  // Runs before finish(), so a body with both extra bytes and a missing field reports the extra
  // bytes.
  if (!r.at_end()) return std::unexpected(err("trailing bytes after the CBOR value"));
  return std::move(f).finish();
}

std::expected<MulticastMessage, DecodeError> decode_json_body(std::span<const std::uint8_t> body) {
  boost::system::error_code ec;
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  auto v = boost::json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), ec, {}, opts);
  if (ec) return std::unexpected(err("invalid JSON: " + ec.message()));
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  // The value tree has already lost repeated members, so the text is scanned a second time, and
  // only once it is known to parse.
  if (auto twice = duplicate_member(text)) return std::unexpected(err("duplicate field `" + *twice + "`"));
  return from_json(v);
}

std::expected<MulticastMessage, DecodeError> MulticastMessage::decode(std::span<const std::uint8_t> bytes) {
  auto envelope = tlv::decode_lenient(bytes);
  if (!envelope) return std::unexpected(err("invalid TLV envelope: " + envelope.error().message()));
  if (envelope->type_tags.empty()) return std::unexpected(err("TLV envelope without a type tag"));
  // Only the first tag chooses the format; any further tags in the envelope are ignored.
  const std::uint64_t tag = tlv::types::to_u64(envelope->type_tags.front());
  const auto value = envelope->value.bytes();
  if (tag == kTagCbor || tag == kTagCborAlt) return decode_cbor_body(value);
  if (tag == kTagJson) return decode_json_body(value);
  return std::unexpected(err("type tag " + std::to_string(tag) + " names no serialisation format"));
}

}  // namespace zelto::discovery_multicast::protocol
