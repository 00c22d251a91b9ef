/*
 * Reads and writes the configuration record as CBOR, builds its JSON form, and turns its
 * connection mode into an identity configuration. Decoding walks the top-level map once; connect
 * and experimental are first taken as raw bytes and parsed by readers of their own, which lets the
 * connection's tag come after the members it governs. Errors travel as std::expected values, and
 * the first one ends the decoding. Both writers share the path check and the redaction helper, so
 * a secret parameter looks alike in either form.
 */
#include "core/zelto_config.h"

#include <algorithm>
#include <array>
#include <utility>

#include "cbor/reader.h"
#include "configuration/validation.h"
#include "store_backend/encryption.h"
#include "text_utils/utf8.h"
#include "types/value/value_cbor.h"

namespace zelto::core {

namespace {

using auth::identity_config::IdentityConfig;
using auth::identity_config::ValidatedPrivateKey;
using cbor::Item;
using cbor::Reader;
using cbor::Type;
using types::Value;

constexpr std::string_view kSmuggledMessage = "the enum variant ZeltoConfigConnect::SmuggledIdentityConfig cannot be serialized";
// Serves both as the list of accepted tags and as the expected names in the unknown-variant error.
// connect_from compares only with "lume_peers_only" and takes any other tag for a server, so a
// name added here needs a branch there too.
constexpr std::array<std::string_view, 2> kVariants = {"lume_peers_only", "server"};

template <class T>
using Result = std::expected<T, cbor::Error>;

// Describes what was found as well as what was wanted: an array in place of the record gives
// "invalid type: sequence, expected struct ZeltoConfig".
cbor::Error unexpected_item(const Item& item, std::string_view expected) { return cbor::invalid_type(cbor::describe(item), expected); }

// A value's text, or the invalid-type error naming what was expected. The rest of a container
// that was met instead is left unread: the caller stops at the error.
Result<std::string> text_of(const Item& item, std::string_view expected) {
  if (item.type != Type::Text) return std::unexpected(unexpected_item(item, expected));
  return item.text();
}

// Refuses the placeholder where a secret belongs.
Result<void> prevent_redacted(std::string_view text) {
  // Only an exact match is refused; a secret that merely contains the placeholder passes.
  if (text == kRedacted) return std::unexpected(cbor::custom(prevent_redacted_message()));
  return {};
}

// Null is not handled here but by from_cbor, before the call. An empty text gives an empty path,
// which is still a present one.
Result<std::filesystem::path> path_of(const Item& item) {
  auto text = text_of(item, "path string");
  if (!text) return std::unexpected(std::move(text.error()));
  return std::filesystem::path(std::move(*text));
}

// On POSIX systems a path may hold arbitrary bytes, while CBOR and JSON text must be UTF-8, so
// such a path is an error rather than being written damaged.
Result<std::string> path_text(const std::filesystem::path& p) {
  std::string s = p.string();
  if (!text_utils::is_utf8(std::string_view(s))) return std::unexpected(cbor::custom("path contains invalid UTF-8 characters"));
  return s;
}

// Refuses byte strings anywhere inside a value: a system parameter holds what JSON can.
Result<void> check_json_shape(const Value& v) {
  // The walk is recursive, so a byte string nested as in [1, {"a": b"x"}] is refused just like one
  // at the top. Scalars match none of the branches and pass.
  if (v.is_binary()) return std::unexpected(cbor::invalid_type("byte array", "any valid JSON value"));
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a) {
      if (auto r = check_json_shape(e); !r) return r;
    }
  }
  if (const auto* o = v.if_object()) {
    for (const auto& [k, e] : *o) {
      if (auto r = check_json_shape(e); !r) return r;
    }
  }
  return {};
}

// One member of a map whose value is kept encoded, to be read once its record is known.
struct Member {
  std::string key;
  // Does not own its bytes: the encoded input has to outlive the member.
  std::span<const std::uint8_t> value;
};

// The text-keyed members of the map whose head was just read, in input order; members with
// other keys are skipped.
Result<std::vector<Member>> members_of(Reader& r) {
  // A list and not a map, so that a repeated key stays visible and the callers can report the
  // duplicate.
  std::vector<Member> out;
  for (;;) {
    auto key = r.next();
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->type == Type::End) return out;
    if (key->type != Type::Text) {
      // A key may itself be a container of which only the head has been read. The rest of the key
      // has to go first, then its value, or the next turn would take part of this pair for a key.
      if (auto s = r.skip_rest(*key); !s) return std::unexpected(std::move(s.error()));
      if (auto s = r.skip(); !s) return std::unexpected(std::move(s.error()));
      continue;
    }
    auto value = r.read_raw();
    if (!value) return std::unexpected(std::move(value.error()));
    out.push_back(Member{key->text(), *value});
  }
}

// The elements of the array whose head was just read, kept encoded.
Result<std::vector<std::span<const std::uint8_t>>> elements_of(Reader& r, const Item& head) {
  std::vector<std::span<const std::uint8_t>> out;
  // A definite array runs for the count in its head; for an indefinite one the count is ignored
  // and only the break byte or an error ends the loop.
  for (std::uint64_t i = 0; head.indefinite || i < head.arg; ++i) {
    // An indefinite array ends with a break byte, which read_raw refuses as an item.
    if (head.indefinite && r.remaining() > 0 && r.input()[r.position()] == 0xff) {
      auto end = r.next();
      if (!end) return std::unexpected(std::move(end.error()));
      break;
    }
    auto value = r.read_raw();
    if (!value) return std::unexpected(std::move(value.error()));
    out.push_back(*value);
  }
  // The reader reports an End item after a definite container as well, so it is consumed here. For
  // ["server", url] that means two read_raw calls and then this one.
  if (!head.indefinite) {
    auto end = r.next();
    if (!end) return std::unexpected(std::move(end.error()));
  }
  return out;
}

// The head of one encoded item, with a reader positioned after it.
struct Opened {
  Reader reader;
  Item head;
};
Result<Opened> open(std::span<const std::uint8_t> encoded) {
  // The reader is returned with the head because a container's contents are read on from that
  // position. Trailing bytes are not checked here: the callers pass spans that read_raw has cut to
  // a single item.
  Opened o{Reader(encoded), Item{}};
  auto head = o.reader.next();
  if (!head) return std::unexpected(std::move(head.error()));
  o.head = *head;
  return o;
}

// Null and undefined count as no key, the same as leaving the member out. The placeholder is
// looked for before the text is parsed, so it gets its own message and not the one for a malformed
// key.
Result<std::optional<ValidatedPrivateKey>> read_private_key(std::span<const std::uint8_t> encoded) {
  auto o = open(encoded);
  if (!o) return std::unexpected(std::move(o.error()));
  if (o->head.type == Type::Null || o->head.type == Type::Undefined) return std::nullopt;
  auto text = text_of(o->head, "a string");
  if (!text) return std::unexpected(std::move(text.error()));
  auto guarded = prevent_redacted(*text);
  if (!guarded) {
    store_backend::wipe_secret(*text);
    return std::unexpected(std::move(guarded.error()));
  }
  auto key = ValidatedPrivateKey::try_from_text(*text);
  // Done before the result is examined, so that the failure path below wipes the text too.
  store_backend::wipe_secret(*text);
  if (!key) return std::unexpected(cbor::custom(key.error().message()));
  return std::optional<ValidatedPrivateKey>(std::move(*key));
}

// Gives the URL in the form Server keeps: checked as absolute, with the path made explicit where
// the scheme calls for it.
Result<std::string> read_url(std::span<const std::uint8_t> encoded) {
  auto o = open(encoded);
  if (!o) return std::unexpected(std::move(o.error()));
  auto text = text_of(o->head, "a string");
  if (!text) return std::unexpected(std::move(text.error()));
  auto url = configuration::absolute_url_text(*text);
  if (!url) {
    // A colon is taken as the sign of a scheme, which selects the message: "not a url" has none
    // and is reported as a relative URL.
    const bool has_scheme = text->find(':') != std::string::npos;
    return std::unexpected(cbor::custom(has_scheme ? "invalid URL" : "relative URL without a base"));
  }
  // A special URL's empty path is "/" in the URL's serialised text.
  std::string& u = *url;
  const std::size_t sep = u.find("://");
  if (sep != std::string::npos) {
    const std::string_view scheme(u.data(), sep);
    if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
      const std::size_t path = u.find_first_of("/?#", sep + 3);
      if (path == std::string::npos) {
        u += '/';
      } else if (u[path] != '/') {
        u.insert(path, 1, '/');
      }
    }
  }
  return std::move(u);
}

// Builds the mode from either encoding. For an array, first is the element after the tag and
// members is null; for a map, first is empty and members holds all the pairs, the tag included.
// Members the chosen variant does not use are ignored, so a url beside "lume_peers_only" does no
// harm.
Result<ZeltoConfigConnect> connect_from(std::string_view tag, std::optional<std::span<const std::uint8_t>> first,
                                        bool first_given, const std::vector<Member>* members) {
  if (tag == "lume_peers_only") {
    ZeltoConfigConnect::LumePeersOnly v;
    std::optional<std::span<const std::uint8_t>> key = first;
    if (members != nullptr) {
      for (const auto& m : *members) {
        if (m.key != "private_key") continue;
        // Tests whether the member was seen, not what it holds, so a null followed by a real key
        // is a duplicate as well.
        if (key) return std::unexpected(cbor::duplicate_field("private_key"));
        key = m.value;
      }
    }
    if (key) {
      auto k = read_private_key(*key);
      if (!k) return std::unexpected(std::move(k.error()));
      v.private_key = std::move(*k);
    }
    return ZeltoConfigConnect{std::move(v)};
  }
  std::optional<std::span<const std::uint8_t>> url = first;
  if (members != nullptr) {
    for (const auto& m : *members) {
      if (m.key != "url") continue;
      if (url) return std::unexpected(cbor::duplicate_field("url"));
      url = m.value;
    }
  }
  if (!url) {
    // The two forms fail differently: ["server"] is a sequence that is too short, while {"type":
    // "server"} lacks a named field.
    if (members == nullptr && !first_given) {
      return std::unexpected(cbor::invalid_length(0, "struct variant ZeltoConfigConnect::Server with 1 element"));
    }
    return std::unexpected(cbor::missing_field("url"));
  }
  auto text = read_url(*url);
  if (!text) return std::unexpected(std::move(text.error()));
  return ZeltoConfigConnect{ZeltoConfigConnect::Server{std::move(*text)}};
}

// Since the smuggled variant has no tag in the list, no input can produce it.
Result<std::string> variant_tag(std::span<const std::uint8_t> encoded) {
  auto o = open(encoded);
  if (!o) return std::unexpected(std::move(o.error()));
  auto tag = text_of(o->head, "variant identifier");
  if (!tag) return std::unexpected(std::move(tag.error()));
  if (std::ranges::find(kVariants, *tag) == kVariants.end()) {
    return std::unexpected(cbor::unknown_variant(*tag, kVariants));
  }
  return tag;
}

// An internally tagged enumeration: the whole value first, then its "type" picks the variant.
Result<ZeltoConfigConnect> read_connect(std::span<const std::uint8_t> encoded) {
  auto o = open(encoded);
  if (!o) return std::unexpected(std::move(o.error()));
  if (o->head.type == Type::Map) {
    // All pairs are gathered before any is interpreted, so {"url": ..., "type": "server"} reads
    // the same as the reverse order.
    auto members = members_of(o->reader);
    if (!members) return std::unexpected(std::move(members.error()));
    std::optional<std::span<const std::uint8_t>> type;
    for (const auto& m : *members) {
      if (m.key != "type") continue;
      if (type) return std::unexpected(cbor::duplicate_field("type"));
      type = m.value;
    }
    if (!type) return std::unexpected(cbor::missing_field("type"));
    auto tag = variant_tag(*type);
    if (!tag) return std::unexpected(std::move(tag.error()));
    return connect_from(*tag, std::nullopt, false, &*members);
  }
  if (o->head.type == Type::Array) {
    auto elements = elements_of(o->reader, o->head);
    if (!elements) return std::unexpected(std::move(elements.error()));
    if (elements->empty()) return std::unexpected(cbor::missing_field("type"));
    auto tag = variant_tag(elements->front());
    if (!tag) return std::unexpected(std::move(tag.error()));
    // Counts what follows the tag: ["server", u, x] leaves 2 and is refused. An unknown tag is
    // reported before a wrong length, because the tag is read first.
    const std::size_t rest = elements->size() - 1;
    if (rest > 1) return std::unexpected(cbor::invalid_length(rest, "1 element in sequence"));
    std::optional<std::span<const std::uint8_t>> first;
    if (rest == 1) first = (*elements)[1];
    return connect_from(*tag, first, rest == 1, nullptr);
  }
  return std::unexpected(unexpected_item(o->head, "internally tagged enum ZeltoConfigConnect"));
}

// Follows the same steps as read_private_key, but checks nothing beyond the type and the
// placeholder.
Result<std::optional<backend_sqlite3::Passphrase>> read_passphrase(std::span<const std::uint8_t> encoded) {
  auto o = open(encoded);
  if (!o) return std::unexpected(std::move(o.error()));
  if (o->head.type == Type::Null || o->head.type == Type::Undefined) return std::nullopt;
  auto text = text_of(o->head, "a string");
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto g = prevent_redacted(*text); !g) {
    store_backend::wipe_secret(*text);
    return std::unexpected(std::move(g.error()));
  }
  std::optional<backend_sqlite3::Passphrase> out(backend_sqlite3::Passphrase(std::move(*text)));
  store_backend::wipe_secret(*text);
  return out;
}

// Takes the record as a map or as an array of at most one element. An empty container, or a null
// passphrase, leaves the passphrase unset.
Result<ZeltoConfigExperimental> read_experimental(std::span<const std::uint8_t> encoded) {
  auto o = open(encoded);
  if (!o) return std::unexpected(std::move(o.error()));
  std::optional<std::span<const std::uint8_t>> passphrase;
  if (o->head.type == Type::Map) {
    auto members = members_of(o->reader);
    if (!members) return std::unexpected(std::move(members.error()));
    for (const auto& m : *members) {
      if (m.key != "passphrase") continue;
      if (passphrase) return std::unexpected(cbor::duplicate_field("passphrase"));
      passphrase = m.value;
    }
  } else if (o->head.type == Type::Array) {
    auto elements = elements_of(o->reader, o->head);
    if (!elements) return std::unexpected(std::move(elements.error()));
    // Here the whole array is counted, as there is no tag in front of the passphrase.
    if (elements->size() > 1) return std::unexpected(cbor::invalid_length(elements->size(), "1 element in sequence"));
    if (!elements->empty()) passphrase = elements->front();
  } else {
    return std::unexpected(unexpected_item(o->head, "struct ZeltoConfigExperimental"));
  }
  ZeltoConfigExperimental out;
  if (passphrase) {
    auto p = read_passphrase(*passphrase);
    if (!p) return std::unexpected(std::move(p.error()));
    out.passphrase = std::move(*p);
  }
  return out;
}

// Reads on from the caller's reader, whose last item was the given head, and consumes the map's
// End. Unlike in the outer maps, a key that is not text is an error and not skipped.
Result<types::ValueObject> read_system_parameters(Reader& r, const Item& head) {
  if (head.type != Type::Map) return std::unexpected(unexpected_item(head, "a map"));
  types::ValueObject out;
  for (;;) {
    auto key = r.next();
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->type == Type::End) return out;
    auto name = text_of(*key, "a string");
    if (!name) return std::unexpected(std::move(name.error()));
    auto value = types::read_cbor(r);
    if (!value) return std::unexpected(std::move(value.error()));
    if (auto shape = check_json_shape(*value); !shape) return std::unexpected(std::move(shape.error()));
    if (is_secret_parameter_name(*name)) {
      // Only a string can equal the placeholder, so a secret-named parameter holding a number is
      // accepted.
      if (const auto* s = value->if_string()) {
        if (auto g = prevent_redacted(*s); !g) return std::unexpected(std::move(g.error()));
      }
    }
    // Of a name given twice, the later value stands, as in any map read here.
    out.insert_or_assign(std::move(*name), std::move(*value));
  }
}

// Has to be called before the slot is filled. It looks only at the outermost optional, which is
// what lets from_cbor tell a directory given as null from one not given.
template <class T>
Result<void> once(const std::optional<T>& slot, std::string_view name) {
  if (slot) return std::unexpected(cbor::duplicate_field(name));
  return {};
}

// What a secret-holding parameter is written as.
const Value& shown_parameter(const std::string& name, const Value& value, const Value& redacted) {
  // Goes by the name alone: a secret-named parameter holding 5 is also shown as the placeholder.
  // The result refers to one of the arguments, so both must outlive its use.
  return is_secret_parameter_name(name) ? redacted : value;
}

}  // namespace

DatabaseId DatabaseId::quick_start_default() { return DatabaseId{"00000000-0000-0000-0000-000000000000"}; }

ZeltoConfig ZeltoConfig::quick_start_default() {
  // The initialisers follow the member order of the struct; the two empty optionals are the
  // persistence directory and the legacy one.
  return ZeltoConfig{DatabaseId::quick_start_default(), ZeltoConfigConnect{ZeltoConfigConnect::LumePeersOnly{}},
                     std::nullopt, std::nullopt, ZeltoConfigExperimental{}, {}};
}

// Maps each mode to its identity: peers without a key to the offline playground, peers with a key
// to a shared key, a server to online authentication. The database id becomes the application id,
// and the two create calls may refuse it.
std::expected<IdentityConfig, auth::AuthClientError> ZeltoConfigConnect::try_into_identity(
    const DatabaseId& database_id) const {
  using namespace auth::identity_config;
  if (const auto* lpo = std::get_if<LumePeersOnly>(&mode)) {
    // There is no error path here: the id is passed on as it stands, whatever its form.
    if (!lpo->private_key) return IdentityConfig(OfflinePlaygroundIdentityConfig{database_id.text, std::nullopt});
    auto shared = SharedKeyIdentityConfig::create(database_id.text, lpo->private_key->to_vec(), std::nullopt);
    if (!shared) return std::unexpected(shared.error());
    return IdentityConfig(std::move(*shared));
  }
  if (const auto* server = std::get_if<Server>(&mode)) {
    auto online = OnlineWithAuthenticationIdentityConfig::create(database_id.text, server->url);
    if (!online) return std::unexpected(online.error());
    return IdentityConfig(std::move(*online));
  }
  // The carried identity is returned as it was given, and database_id plays no part in it.
  return std::get<SmuggledIdentityConfig>(mode).identity;
}

std::string prevent_redacted_message() {
  return "Attempting to use the literal string '" + std::string(kRedacted) +
         "' as an input; this almost certainly indicates a logic error.";
}

// The members must be written in exactly the number announced by the map head, so each condition
// in the count has its twin further down.
std::expected<void, cbor::Error> ZeltoConfig::serialize(cbor::Writer& w) const {
  // Everything that can fail is checked before the first byte is written.
  if (std::holds_alternative<ZeltoConfigConnect::SmuggledIdentityConfig>(connect.mode)) {
    return std::unexpected(cbor::custom(std::string(kSmuggledMessage)));
  }
  std::optional<std::string> dir, legacy_dir;
  if (persistence_directory) {
    auto t = path_text(*persistence_directory);
    if (!t) return std::unexpected(std::move(t.error()));
    dir = std::move(*t);
  }
  if (legacy_persistence_directory) {
    auto t = path_text(*legacy_persistence_directory);
    if (!t) return std::unexpected(std::move(t.error()));
    legacy_dir = std::move(*t);
  }
  for (const auto& [name, value] : system_parameters) {
    // Refuses a value that types::check_cbor_readable rejects while the writer is still untouched.
    if (auto ok = types::check_cbor_readable(value); !ok) return std::unexpected(std::move(ok.error()));
  }

  // The three fixed members are database_id, connect and experimental. With both directories and
  // some parameters the count is 3 + 1 + 1 + 1 = 6.
  w.map(3 + (dir ? 1 : 0) + (legacy_dir ? 1 : 0) + (system_parameters.empty() ? 0 : 1));
  w.text("database_id");
  w.text(database_id.text);
  w.text("connect");
  if (const auto* lpo = std::get_if<ZeltoConfigConnect::LumePeersOnly>(&connect.mode)) {
    w.map(lpo->private_key ? 2 : 1);
    w.text("type");
    w.text("lume_peers_only");
    if (lpo->private_key) {
      w.text("private_key");
      // The member is still written, so a reader can see that a key was set without learning it.
      w.text(kRedacted);
    }
  } else {
    // Only Server can be left here, because the smuggled variant returned at the top; otherwise
    // std::get below would throw.
    w.map(2);
    w.text("type");
    w.text("server");
    w.text("url");
    w.text(std::get<ZeltoConfigConnect::Server>(connect.mode).url);
  }
  if (dir) {
    w.text("persistence_directory");
    w.text(*dir);
  }
  if (legacy_dir) {
    w.text("legacy_persistence_directory");
    w.text(*legacy_dir);
  }
  w.text("experimental");
  // Written even when empty, since from_cbor requires the member.
  w.map(experimental.passphrase ? 1 : 0);
  if (experimental.passphrase) {
    w.text("passphrase");
    w.text(kRedacted);
  }
  if (!system_parameters.empty()) {
    // Lives outside the loop because shown_parameter hands back a reference to it.
    const Value redacted(std::string{kRedacted});
    w.text("system_parameters");
    w.map(system_parameters.size());
    for (const auto& [name, value] : system_parameters) {
      w.text(name);
      types::write_cbor(w, shown_parameter(name, value, redacted));
    }
  }
  return {};
}

// On failure the buffer is dropped and only the error is returned.
std::expected<std::vector<std::uint8_t>, cbor::Error> ZeltoConfig::to_cbor() const {
  std::vector<std::uint8_t> out;
  cbor::Writer w(out);
  if (auto ok = serialize(w); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

// Members may come in any order. Unknown keys are skipped with their values, while repeated known
// ones are errors. An empty slot after the loop means that the member was absent.
std::expected<ZeltoConfig, cbor::Error> ZeltoConfig::from_cbor(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto head = r.next();
  if (!head) return std::unexpected(std::move(head.error()));
  if (head->type != Type::Map) return std::unexpected(unexpected_item(*head, "struct ZeltoConfig"));

  std::optional<DatabaseId> database_id;
  std::optional<ZeltoConfigConnect> connect;
  // The outer optional says whether the member was seen, the inner one whether it held a path.
  std::optional<std::optional<std::filesystem::path>> dir, legacy_dir;
  std::optional<ZeltoConfigExperimental> experimental;
  std::optional<types::ValueObject> parameters;

  for (;;) {
    auto key = r.next();
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->type == Type::End) break;
    if (key->type != Type::Text) {
      if (auto s = r.skip_rest(*key); !s) return std::unexpected(std::move(s.error()));
      if (auto s = r.skip(); !s) return std::unexpected(std::move(s.error()));
      continue;
    }
    const std::string name = key->text();
    if (name == "connect" || name == "experimental") {
      // The duplicate is reported before the second value is read, so what that value holds does
      // not matter.
      if (auto d = name == "connect" ? once(connect, name) : once(experimental, name); !d) {
        return std::unexpected(std::move(d.error()));
      }
      auto raw = r.read_raw();
      if (!raw) return std::unexpected(std::move(raw.error()));
      if (name == "connect") {
        auto c = read_connect(*raw);
        if (!c) return std::unexpected(std::move(c.error()));
        connect = std::move(*c);
      } else {
        auto e = read_experimental(*raw);
        if (!e) return std::unexpected(std::move(e.error()));
        experimental = std::move(*e);
      }
      continue;
    }
    // Has to be decided before the next item is read: skip() expects to stand before a whole
    // value, and next() would already have consumed its head.
    if (name != "database_id" && name != "persistence_directory" && name != "legacy_persistence_directory" &&
        name != "system_parameters") {
      if (auto s = r.skip(); !s) return std::unexpected(std::move(s.error()));
      continue;
    }
    auto value = r.next();
    if (!value) return std::unexpected(std::move(value.error()));
    if (name == "database_id") {
      if (auto d = once(database_id, name); !d) return std::unexpected(std::move(d.error()));
      auto text = text_of(*value, "a string");
      if (!text) return std::unexpected(std::move(text.error()));
      database_id = DatabaseId{std::move(*text)};
    } else if (name == "system_parameters") {
      if (auto d = once(parameters, name); !d) return std::unexpected(std::move(d.error()));
      // The value's head is already read, so the reader is passed along for the pairs that follow
      // it.
      auto p = read_system_parameters(r, *value);
      if (!p) return std::unexpected(std::move(p.error()));
      parameters = std::move(*p);
    } else {
      auto& slot = name == "persistence_directory" ? dir : legacy_dir;
      if (auto d = once(slot, name); !d) return std::unexpected(std::move(d.error()));
      if (value->type == Type::Null || value->type == Type::Undefined) {
        // Fills the outer optional with an empty inner one. Assigning std::nullopt to the slot
        // would instead mark the member as not seen, and a second occurrence would go unnoticed.
        slot.emplace(std::nullopt);
      } else {
        auto p = path_of(*value);
        if (!p) return std::unexpected(std::move(p.error()));
        slot.emplace(std::move(*p));
      }
    }
  }
  // Comes before the checks for missing members, so input with both problems is reported for its
  // trailing bytes.
  if (auto end = r.finish(); !end) return std::unexpected(std::move(end.error()));
  if (!database_id) return std::unexpected(cbor::missing_field("database_id"));
  if (!connect) return std::unexpected(cbor::missing_field("connect"));
  if (!experimental) return std::unexpected(cbor::missing_field("experimental"));
  // A directory that was absent and one that was null both end as an empty optional, and absent
  // parameters become an empty object.
  return ZeltoConfig{std::move(*database_id),
                     std::move(*connect),
                     dir ? std::move(*dir) : std::nullopt,
                     legacy_dir ? std::move(*legacy_dir) : std::nullopt,
                     std::move(*experimental),
                     parameters ? std::move(*parameters) : types::ValueObject{}};
}

// Needs no checks up front as serialize does: the object is local, so an error halfway leaves
// nothing behind. Parameter values are not tested for CBOR readability here.
std::expected<Value, cbor::Error> ZeltoConfig::to_json() const {
  if (std::holds_alternative<ZeltoConfigConnect::SmuggledIdentityConfig>(connect.mode)) {
    return std::unexpected(cbor::custom(std::string(kSmuggledMessage)));
  }
  const Value redacted(std::string{kRedacted});
  Value::Object out;
  out.insert_or_assign("database_id", Value(database_id.text));
  Value::Object c;
  if (const auto* lpo = std::get_if<ZeltoConfigConnect::LumePeersOnly>(&connect.mode)) {
    c.insert_or_assign("type", Value("lume_peers_only"));
    if (lpo->private_key) c.insert_or_assign("private_key", redacted);
  } else {
    // As in serialize, the early return above leaves Server as the only other mode.
    c.insert_or_assign("type", Value("server"));
    c.insert_or_assign("url", Value(std::get<ZeltoConfigConnect::Server>(connect.mode).url));
  }
  out.insert_or_assign("connect", Value(std::move(c)));
  if (persistence_directory) {
    auto t = path_text(*persistence_directory);
    if (!t) return std::unexpected(std::move(t.error()));
    out.insert_or_assign("persistence_directory", Value(std::move(*t)));
  }
  if (legacy_persistence_directory) {
    auto t = path_text(*legacy_persistence_directory);
    if (!t) return std::unexpected(std::move(t.error()));
    out.insert_or_assign("legacy_persistence_directory", Value(std::move(*t)));
  }
  Value::Object e;
  if (experimental.passphrase) e.insert_or_assign("passphrase", redacted);
  out.insert_or_assign("experimental", Value(std::move(e)));
  if (!system_parameters.empty()) {
    Value::Object p;
    // The values are copied into the new object, with secrets replaced; the configuration itself
    // keeps the real ones.
    for (const auto& [name, value] : system_parameters) p.insert_or_assign(name, shown_parameter(name, value, redacted));
    out.insert_or_assign("system_parameters", Value(std::move(p)));
  }
  return Value(std::move(out));
}

}  // namespace zelto::core
