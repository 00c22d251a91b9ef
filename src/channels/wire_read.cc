// Reading CompatMessage. The value is first read whole into a tree of untyped values (from CBOR
// or JSON alike) and then interpreted, because the kind of a V1ChannelMessage may stand anywhere
// in its map and decides how the other entries are read.
#include <boost/json/basic_parser_impl.hpp>

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "cbor/error.h"
#include "cbor/reader.h"
#include "channels/wire.h"

namespace zelto::channels::wire {

namespace {

// Arrays and maps open at once; the same budget as every other reader of peer messages.
constexpr std::size_t kMaxOpen = 127;

// One value of the untyped tree that from_cbor and JsonHandler both build and that read_compat,
// read_v1 and the readers below interpret. The tree owns its children, while a string read from
// definite-length CBOR is just a view, so the input bytes have to outlive the tree.
struct Node {
  enum class Kind : std::uint8_t { Unsigned, Negative, Bytes, Text, Array, Map, Bool, Null, Float, Simple };
  // Null is the default, which is why on_null can add a plain Node{}.
  Kind kind = Kind::Null;
  // Unsigned: the value; Negative: the n of -1 - n; Bool: 0 or 1; Simple: the value.
  std::uint64_t n = 0;
  double f = 0.0;
  // Strings: a view into the input, or (owned) the joined chunks or decoded JSON text.
  std::span<const std::uint8_t> view;
  std::vector<std::uint8_t> owned;
  // Tells which of view and owned holds the string. Testing owned for emptiness would not do, as
  // an indefinite string without content is owned and empty.
  bool is_owned = false;
  // Array elements, or a map's keys and values alternating.
  std::vector<Node> items;

  // The span over owned is made at each call and not kept in view, so a Node can be copied or
  // moved, as happens while items grows, without a span left pointing into another node's storage.
  std::span<const std::uint8_t> str() const { return is_owned ? std::span<const std::uint8_t>(owned) : view; }
  std::string_view text() const {
    auto s = str();
    return {reinterpret_cast<const char*>(s.data()), s.size()};
  }
  bool is_string() const { return kind == Kind::Text || kind == Kind::Bytes; }
  // Matches Text alone: a byte string with the same bytes is not equal here, unlike in the field
  // lookup of slots_from_map, which takes both.
  bool is_text(std::string_view t) const { return kind == Kind::Text && text() == t; }
};

ReadError fail(const cbor::Error& e) { return ReadError{e.message}; }

// Only logs see reader errors, but a peer chooses its texts: show their start, not megabytes.
std::string shown(std::string_view t) {
  constexpr std::size_t kShown = 64;
  if (t.size() <= kShown) return std::string(t);
  // t is longer than kShown here, so t[cut] is in range. The loop steps back while the first byte
  // to be dropped continues a UTF-8 character: with a three-byte character at bytes 63 to 65,
  // t[64] is a continuation byte, cut falls to 63 and the character is left out entirely.
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;  // whole characters
  return fmt::format("{}… ({} bytes)", t.substr(0, cut), t.size());
}

// The "found" half of type and value errors. Peer text goes through shown, and containers and byte
// strings are named without their content, so the result stays short whatever was received.
std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Unsigned: return fmt::format("integer `{}`", node.n);
    case Node::Kind::Negative:
      // The value is -1 - n, printed as a minus sign and n + 1. For the largest n that sum would
      // wrap to 0 and print "-0", so this case has its text spelled out; n = 0 prints "-1" the
      // ordinary way.
      if (node.n == UINT64_MAX) return "integer `-18446744073709551616`";
      return fmt::format("integer `-{}`", node.n + 1);
    case Node::Kind::Bytes: return "byte array";
    case Node::Kind::Text: return fmt::format("string \"{}\"", shown(node.text()));
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Map: return "map";
    case Node::Kind::Bool: return node.n ? "boolean `true`" : "boolean `false`";
    case Node::Kind::Null: return "null";
    case Node::Kind::Float: return fmt::format("floating point `{}`", node.f);
    case Node::Kind::Simple: return fmt::format("simple value `{}`", node.n);
  }
  return "value";
}

ReadError invalid_type(const Node& node, std::string_view expected) {
  return fail(cbor::invalid_type(describe(node), expected));
}

// ---- CBOR to tree ----

std::expected<Node, ReadError> from_cbor(cbor::Reader& r, const cbor::Item& item) {
  Node node;
  switch (item.type) {
    case cbor::Type::Unsigned: node.kind = Node::Kind::Unsigned; node.n = item.arg; return node;
    case cbor::Type::Negative: node.kind = Node::Kind::Negative; node.n = item.arg; return node;
    case cbor::Type::Bytes:
    case cbor::Type::Text:
      node.kind = item.type == cbor::Type::Bytes ? Node::Kind::Bytes : Node::Kind::Text;
      // An indefinite string arrives in chunks that do not lie next to each other in the input, so
      // no single view can cover it and the chunks are joined into owned. The consequence shows in
      // read_data, which copies such a payload.
      if (item.indefinite) {
        item.append_to(node.owned);
        node.is_owned = true;
      } else {
        node.view = item.data;
      }
      return node;
    case cbor::Type::Array:
    case cbor::Type::Map: {
      node.kind = item.type == cbor::Type::Array ? Node::Kind::Array : Node::Kind::Map;
      // The loop runs until the reader reports End and does not look at a declared length, so
      // definite and indefinite containers take the same path. Keys and values of a map are pushed
      // as they come, which gives the alternating order the interpretation relies on.
      for (;;) {
        auto child = r.next();
        if (!child) return std::unexpected(fail(child.error()));
        if (child->type == cbor::Type::End) break;
        auto sub = from_cbor(r, *child);
        if (!sub) return sub;
        node.items.push_back(std::move(*sub));
      }
      return node;
    }
    case cbor::Type::Bool: node.kind = Node::Kind::Bool; node.n = item.arg; return node;
    case cbor::Type::Null:
    // Undefined is folded into Null, so either one stands for "no compression" in
    // read_compression.
    case cbor::Type::Undefined: node.kind = Node::Kind::Null; return node;
    case cbor::Type::Float: node.kind = Node::Kind::Float; node.f = item.f; return node;
    case cbor::Type::Simple: node.kind = Node::Kind::Simple; node.n = item.arg; return node;
    case cbor::Type::Tag:
    case cbor::Type::End: break;
  }
  return std::unexpected(ReadError{"unexpected CBOR item"});
}

// ---- JSON to tree ----

struct JsonHandler {
  // basic_parser requires these four limits of its handler; the largest size_t switches them off,
  // so sizes are bounded by the input itself. Nesting is limited separately, by the max_depth
  // option set in read_json.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::vector<Node> stack;
  std::vector<Node> roots;
  // The characters of a string or key seen so far, since the parser may hand one over in several
  // pieces. It must be empty whenever a new string begins.
  std::string part;

  void add(Node node) {
    if (stack.empty()) {
      roots.push_back(std::move(node));
    } else {
      stack.back().items.push_back(std::move(node));
    }
  }
  static Node container(Node::Kind kind) {
    Node node;
    node.kind = kind;
    return node;
  }
  static Node string_node(Node::Kind kind, std::string&& text) {
    Node node;
    node.kind = kind;
    // Copies the characters, although text is an rvalue reference: the bytes go into a vector of
    // another type, so the caller's string keeps its content.
    node.owned.assign(text.begin(), text.end());
    node.is_owned = true;
    return node;
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) {
    stack.push_back(container(Node::Kind::Array));
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) { return close(); }
  bool on_object_begin(boost::system::error_code&) {
    stack.push_back(container(Node::Kind::Map));
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) { return close(); }
  // Shared by arrays and objects. The finished node has to leave the stack before add runs,
  // because add appends to whatever is on top and that must now be the parent.
  bool close() {
    Node done = std::move(stack.back());
    stack.pop_back();
    add(std::move(done));
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  // Receives the last piece, or the whole string if there were no earlier ones.
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    part.append(s.data(), s.size());
    add(string_node(Node::Kind::Text, std::move(part)));
    // string_node leaves part filled, so without this the next string or key would begin with the
    // characters of this one.
    part.clear();
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t n, boost::system::error_code& ec) {
    return on_string_part(s, n, ec);
  }
  // A key becomes an ordinary Text node in the open map, followed by its value, which yields the
  // same alternating items as from_cbor. JSON keys are therefore never Unsigned: a key "0" is the
  // text "0" and not field position 0.
  bool on_key(boost::json::string_view s, std::size_t n, boost::system::error_code& ec) { return on_string(s, n, ec); }
  // The digits need not be collected, as the callbacks below receive the converted number.
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code&) {
    Node node;
    if (i >= 0) {
      node.kind = Node::Kind::Unsigned;
      node.n = static_cast<std::uint64_t>(i);
    } else {
      node.kind = Node::Kind::Negative;
      // Turns i into the n of -1 - n: -5 gives -(-4) = 4, which describe prints as -5 again.
      // Adding 1 before negating keeps the smallest int64 in range, where a plain -i would
      // overflow.
      node.n = static_cast<std::uint64_t>(-(i + 1));
    }
    add(std::move(node));
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code&) {
    Node node;
    node.kind = Node::Kind::Unsigned;
    node.n = u;
    add(std::move(node));
    return true;
  }
  // Numbers written with a fraction or exponent end up here, as do integers too large for 64 bits.
  // They become Float, which read_u64 refuses, so 1.0 is not accepted for an integer field.
  bool on_double(double d, boost::json::string_view, boost::system::error_code&) {
    Node node;
    node.kind = Node::Kind::Float;
    node.f = d;
    add(std::move(node));
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    Node node;
    node.kind = Node::Kind::Bool;
    node.n = b ? 1 : 0;
    add(std::move(node));
    return true;
  }
  bool on_null(boost::system::error_code&) {
    add(Node{});
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

// ---- Interpretation ----

enum class KindIndex : std::uint8_t { OpenRequest, OpenAck, OpenConcurrent, Payload, Failed, FlowCredit, Other };

constexpr std::array<std::string_view, 6> kKindTexts = {"o", "a", "c", "p", "f", "$"};

// What slots_from_map and slots_from_array need to know about a record. The order of fields is
// part of the wire format, since it defines the array form and the integer keys, and read_record
// uses the same indexes.
struct RecordShape {
  std::string_view expecting;  // the invalid-length expectation of the array form
  std::vector<std::string_view> fields;
  bool last_optional;  // "c", the compression
};

// k must not be KindIndex::Other, which would index past the last row; read_v1 returns V1Other
// before it gets here.
const RecordShape& shape(KindIndex k) {
  static const RecordShape kShapes[] = {
      {"struct V1ChannelOpenRequest with 5 elements", {"s", "v", "o", "$", "c"}, true},
      {"struct V1ChannelOpenAck with 4 elements", {"s", "r", "$", "c"}, true},
      {"struct V1ChannelOpenConcurrent with 6 elements", {"s", "v", "e", "o", "$", "c"}, true},
      {"struct V1ChannelPayload with 3 elements", {"i", "s", "d"}, false},
      {"struct V1ChannelFailed with 2 elements", {"r", "e"}, false},
      {"struct V1ChannelFlowCredit with 2 elements", {"r", "b"}, false},
  };
  return kShapes[static_cast<std::size_t>(k)];
}

// Unknown texts and numbers past the table yield Other and no error, so a newer kind can still be
// read: 5 is FlowCredit, 6 and above are Other. A kind of another type, a byte string included, is
// an error.
std::expected<KindIndex, ReadError> read_kind(const Node& node) {
  if (node.kind == Node::Kind::Text) {
    for (std::size_t i = 0; i < kKindTexts.size(); ++i) {
      if (node.text() == kKindTexts[i]) return static_cast<KindIndex>(i);
    }
    return KindIndex::Other;
  }
  if (node.kind == Node::Kind::Unsigned) {
    return node.n < kKindTexts.size() ? static_cast<KindIndex>(node.n) : KindIndex::Other;
  }
  return std::unexpected(invalid_type(node, "variant identifier"));
}

// The fields of one record, as found in a map or an array: one slot per field of the shape.
using Slots = std::vector<const Node*>;

// Sorts a map's entries into field slots by name or position, whatever their order. Values are not
// looked at here, so a duplicate or missing field is reported before a wrongly typed one.
std::expected<Slots, ReadError> slots_from_map(const Node& map, const RecordShape& s) {
  Slots slots(s.fields.size(), nullptr);
  for (std::size_t i = 0; i + 1 < map.items.size(); i += 2) {
    const Node& key = map.items[i];
    // The kind was read by read_v1 and is no field of the record. Integer keys do not count it
    // either: in an open request, position 0 is "s" and position 3 is "$".
    if (key.is_text("m")) continue;
    std::size_t field = s.fields.size();
    if (key.is_string()) {
      for (std::size_t f = 0; f < s.fields.size(); ++f) {
        if (key.text() == s.fields[f]) field = f;
      }
    } else if (key.kind == Node::Kind::Unsigned && key.n < s.fields.size()) {
      field = static_cast<std::size_t>(key.n);
    }
    if (field == s.fields.size()) continue;  // not a field of this record
    // The check is made on the slot and not on the key, so it also catches one field given in two
    // spellings, such as "s" and 0 in the same open request.
    if (slots[field] != nullptr) return std::unexpected(fail(cbor::duplicate_field(s.fields[field])));
    slots[field] = &map.items[i + 1];
  }
  for (std::size_t f = 0; f < s.fields.size(); ++f) {
    bool optional = s.last_optional && f + 1 == s.fields.size();
    if (slots[f] == nullptr && !optional) return std::unexpected(fail(cbor::missing_field(s.fields[f])));
  }
  return slots;
}

// The array must not be empty, or the subtraction below would wrap; read_v1 has checked that and
// has read the kind from the first element.
std::expected<Slots, ReadError> slots_from_array(const Node& array, const RecordShape& s) {
  std::size_t given = array.items.size() - 1;  // after the kind
  // An open request has 5 fields, the last optional, so 4 or 5 elements may follow the kind. With
  // 4 the loop below leaves slots[4] null, which is read as no compression.
  std::size_t required = s.fields.size() - (s.last_optional ? 1 : 0);
  if (given < required) return std::unexpected(fail(cbor::invalid_length(given, s.expecting)));
  if (given > s.fields.size()) return std::unexpected(fail(cbor::invalid_length(given, "fewer elements in array")));
  Slots slots(s.fields.size(), nullptr);
  for (std::size_t f = 0; f < given; ++f) slots[f] = &array.items[f + 1];
  return slots;
}

// node must not be null; the slot functions guarantee that for required fields. A negative integer
// is reported as a bad value and other kinds as a bad type.
std::expected<std::uint64_t, ReadError> read_u64(const Node* node) {
  if (node->kind == Node::Kind::Unsigned) return node->n;
  if (node->kind == Node::Kind::Negative) return std::unexpected(fail(cbor::invalid_value(describe(*node), "u64")));
  return std::unexpected(invalid_type(*node, "u64"));
}

// An enumeration written by text (unknown texts are the last value, Other or Unknown) or by
// position (positions past the end too).
template <class E, std::size_t N>
std::expected<E, ReadError> read_enum(const Node* node, const std::array<std::string_view, N>& texts,
                                      std::string_view name) {
  if (node->is_string()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (node->text() == texts[i]) return static_cast<E>(i);
    }
    return static_cast<E>(N - 1);
  }
  if (node->kind == Node::Kind::Unsigned) return static_cast<E>(node->n < N ? node->n : N - 1);
  return std::unexpected(invalid_type(*node, name));
}

constexpr std::array<std::string_view, 4> kModes = {"r", "l", "s", "Other"};
constexpr std::array<std::string_view, 5> kErrors = {"i", "u", "c", "v", "Unknown"};
constexpr std::array<std::string_view, 2> kCompressions = {"l", "Other"};
constexpr std::array<std::string_view, 4> kEagerness = {"p", "m", "a", "Other"};

std::expected<std::optional<V1StreamCompression>, ReadError> read_compression(const Node* node) {
  // Three forms mean no compression: the entry left out of the map, the array ending before it,
  // and an explicit null. An unknown algorithm is not among them; it becomes Other, so that the
  // conversion can still refuse it.
  if (node == nullptr || node->kind == Node::Kind::Null) return std::optional<V1StreamCompression>{};
  auto c = read_enum<V1StreamCompression>(node, kCompressions, "enum V1StreamCompression");
  if (!c) return std::unexpected(std::move(c.error()));
  return std::optional<V1StreamCompression>{*c};
}

// Takes payload bytes from a byte string, a text, or an array of integers from 0 to 255, the last
// being a form JSON can write too.
std::expected<SharedBytes, ReadError> read_data(const Node* node, const SharedBytes& owner) {
  if (node->is_string()) {
    auto s = node->str();
    // A view is possible only for bytes inside owner's buffer. A joined string lives in the tree,
    // which is gone once read_cbor or read_json returns, so it has to be copied; the same goes for
    // input that owner does not hold.
    if (!node->is_owned && lies_within(owner, s)) return view_of(owner, s);
    return copy_of(s);
  }
  if (node->kind == Node::Kind::Array) {
    std::vector<std::uint8_t> out;
    out.reserve(node->items.size());
    for (const Node& b : node->items) {
      if (b.kind != Node::Kind::Unsigned) return std::unexpected(invalid_type(b, "u8"));
      if (b.n > 255) return std::unexpected(fail(cbor::invalid_value(describe(b), "u8")));
      out.push_back(static_cast<std::uint8_t>(b.n));
    }
    return SharedBytes(std::move(out));
  }
  return std::unexpected(invalid_type(*node, "byte array"));
}

// Declares var with the value of expr or returns its error from the enclosing function. It expands
// to several statements, so it needs a braced block around it and cannot be the body of a bare if.
#define ZELTO_TRY_FIELD(var, expr)                                   \
  auto var##_r = (expr);                                             \
  if (!var##_r) return std::unexpected(std::move(var##_r.error()));  \
  auto var = std::move(*var##_r)

// Turns the slots into the record of the given kind. The indexes into f follow that kind's row in
// shape, so a field added or moved there has to be changed here too. Fields are read in order and
// the first bad one decides the error.
std::expected<V1ChannelMessage, ReadError> read_record(KindIndex kind, const Slots& f, const SharedBytes& owner) {
  switch (kind) {
    // Each case has its own braces because the macro declares variables: the names repeat between
    // cases, and a jump to a later label may not cross their initialization.
    case KindIndex::OpenRequest: {
      ZELTO_TRY_FIELD(s, read_u64(f[0]));
      ZELTO_TRY_FIELD(v, read_u64(f[1]));
      ZELTO_TRY_FIELD(o, (read_enum<V1ChannelMode>(f[2], kModes, "enum V1ChannelMode")));
      ZELTO_TRY_FIELD(credit, read_u64(f[3]));
      ZELTO_TRY_FIELD(c, read_compression(f[4]));
      return V1ChannelOpenRequest{s, v, o, credit, c};
    }
    case KindIndex::OpenAck: {
      ZELTO_TRY_FIELD(s, read_u64(f[0]));
      ZELTO_TRY_FIELD(r, read_u64(f[1]));
      ZELTO_TRY_FIELD(credit, read_u64(f[2]));
      ZELTO_TRY_FIELD(c, read_compression(f[3]));
      return V1ChannelOpenAck{s, r, credit, c};
    }
    case KindIndex::OpenConcurrent: {
      ZELTO_TRY_FIELD(s, read_u64(f[0]));
      ZELTO_TRY_FIELD(v, read_u64(f[1]));
      ZELTO_TRY_FIELD(e, (read_enum<V1ConcurrentEagerness>(f[2], kEagerness, "enum V1ConcurrentEagerness")));
      ZELTO_TRY_FIELD(o, (read_enum<V1ChannelMode>(f[3], kModes, "enum V1ChannelMode")));
      ZELTO_TRY_FIELD(credit, read_u64(f[4]));
      ZELTO_TRY_FIELD(c, read_compression(f[5]));
      return V1ChannelOpenConcurrent{s, v, e, o, credit, c};
    }
    case KindIndex::Payload: {
      ZELTO_TRY_FIELD(i, read_u64(f[0]));
      ZELTO_TRY_FIELD(s, read_u64(f[1]));
      ZELTO_TRY_FIELD(d, read_data(f[2], owner));
      return V1ChannelPayload{i, s, std::move(d)};
    }
    case KindIndex::Failed: {
      ZELTO_TRY_FIELD(r, read_u64(f[0]));
      ZELTO_TRY_FIELD(e, (read_enum<V1ChannelError>(f[1], kErrors, "enum V1ChannelError")));
      return V1ChannelFailed{r, e};
    }
    case KindIndex::FlowCredit: {
      ZELTO_TRY_FIELD(r, read_u64(f[0]));
      ZELTO_TRY_FIELD(b, read_u64(f[1]));
      return V1ChannelFlowCredit{r, b};
    }
    case KindIndex::Other: break;
  }
  return V1Other{};
}

#undef ZELTO_TRY_FIELD

// Reads the message in two passes over a map: the first finds the kind wherever it stands, the
// second sorts the other entries by that kind's shape. In the array form the kind has to be the
// first element.
std::expected<V1ChannelMessage, ReadError> read_v1(const Node& node, const SharedBytes& owner) {
  constexpr std::string_view kExpecting = "internally tagged enum V1ChannelMessage";
  if (node.kind == Node::Kind::Map) {
    const Node* kind_node = nullptr;
    for (std::size_t i = 0; i + 1 < node.items.size(); i += 2) {
      // The search goes on after a match so that a second "m" is refused; stopping at the first
      // would let the order of the entries choose the kind.
      if (!node.items[i].is_text("m")) continue;
      if (kind_node != nullptr) return std::unexpected(fail(cbor::duplicate_field("m")));
      kind_node = &node.items[i + 1];
    }
    if (kind_node == nullptr) return std::unexpected(fail(cbor::missing_field("m")));
    auto kind = read_kind(*kind_node);
    if (!kind) return std::unexpected(std::move(kind.error()));
    // The other entries of an unknown kind are ignored, as there is no shape to check them
    // against. They were still parsed into the tree, so malformed input has failed before this
    // point.
    if (*kind == KindIndex::Other) return V1Other{};
    auto slots = slots_from_map(node, shape(*kind));
    if (!slots) return std::unexpected(std::move(slots.error()));
    return read_record(*kind, *slots, owner);
  }
  if (node.kind == Node::Kind::Array) {
    if (node.items.empty()) return std::unexpected(fail(cbor::invalid_length(0, kExpecting)));
    auto kind = read_kind(node.items.front());
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == KindIndex::Other) return V1Other{};
    auto slots = slots_from_array(node, shape(*kind));
    if (!slots) return std::unexpected(std::move(slots.error()));
    return read_record(*kind, *slots, owner);
  }
  return std::unexpected(invalid_type(node, kExpecting));
}

// Unwraps the version envelope, a map with exactly one entry whose key is the text "q" or the
// index 0, and hands its value to read_v1.
std::expected<CompatMessage, ReadError> read_compat(const Node& root, const SharedBytes& owner) {
  constexpr std::string_view kExpecting = "enum CompatMessage";
  if (root.kind == Node::Kind::Array) {
    return std::unexpected(ReadError{"invalid type: sequence, expected " + std::string(kExpecting) +
                                     " as a map with a single key"});
  }
  if (root.kind != Node::Kind::Map) {
    // A bare name could only stand for a version without a value, and V1 carries its message.
    return std::unexpected(invalid_type(root, "newtype variant of enum CompatMessage"));
  }
  // items holds keys and values, so one entry is two items; an empty map is reported as 0 entries
  // and a map with four items as 2.
  if (root.items.size() != 2) {
    return std::unexpected(fail(cbor::invalid_value(fmt::format("map of {} entries", root.items.size() / 2),
                                                    "map with a single key")));
  }
  const Node& key = root.items[0];
  if (key.kind == Node::Kind::Text) {
    if (key.text() != "q") {
      static constexpr std::string_view kVariants[] = {"q"};
      return std::unexpected(fail(cbor::unknown_variant(shown(key.text()), kVariants)));
    }
  } else if (key.kind == Node::Kind::Unsigned) {
    if (key.n != 0) return std::unexpected(fail(cbor::invalid_value(describe(key), "variant index 0 <= i < 1")));
  } else {
    return std::unexpected(invalid_type(key, "variant identifier"));
  }
  auto v1 = read_v1(root.items[1], owner);
  if (!v1) return std::unexpected(std::move(v1.error()));
  return CompatMessage{std::move(*v1)};
}

}  // namespace

std::expected<CompatMessage, ReadError> read_cbor(std::span<const std::uint8_t> input, const SharedBytes& owner) {
  cbor::ReadOptions options;
  options.max_depth = kMaxOpen;
  cbor::Reader reader(input, options);
  auto head = reader.next();
  if (!head) return std::unexpected(fail(head.error()));
  auto root = from_cbor(reader, *head);
  if (!root) return std::unexpected(std::move(root.error()));
  // Checks the end of the input before the tree is interpreted, so leftover bytes are reported
  // even when the message itself would be refused as well.
  if (auto f = reader.finish(); !f) return std::unexpected(fail(f.error()));
  return read_compat(*root, owner);
}

std::expected<CompatMessage, ReadError> read_json(std::span<const std::uint8_t> input) {
  boost::json::parse_options options;
  options.max_depth = kMaxOpen;
  boost::json::basic_parser<JsonHandler> parser(options);
  boost::system::error_code ec;
  auto* text = reinterpret_cast<const char*>(input.data());
  // The false says that no more input follows, so a text that breaks off is an error and not a
  // pause.
  std::size_t used = parser.write_some(false, text, input.size(), ec);
  // write_some stops after the first complete value without reporting what comes behind it.
  // Comparing the count is what refuses input such as two objects in a row.
  if (!ec && used != input.size()) ec = boost::json::error::extra_data;
  if (ec) return std::unexpected(ReadError{"JSON: " + ec.message()});
  auto& roots = parser.handler().roots;
  if (roots.size() != 1) return std::unexpected(ReadError{"JSON: expected one value"});
  // The empty owner makes read_data copy the payload; JSON strings were decoded into the tree and
  // could not be viewed anyway.
  return read_compat(roots.front(), SharedBytes{});
}

}  // namespace zelto::channels::wire
