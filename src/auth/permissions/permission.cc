/*
 * Combines, compiles, hashes and serializes permission rules, which are kept as query texts listed
 * by collection. When two permissions share a language, their texts are joined into larger texts;
 * when they differ, texts cannot be mixed, so each rule set reports the language it forces and
 * result_language decides whether read and write can agree. Compiling for a collection first
 * merges its texts into one and then hands that to the compiler of the permission's language. The
 * decoders fill local values and assign the output at the very end, so a failed decode leaves the
 * caller's object as it was.
 */
#include "auth/permissions/permission.h"

#include <algorithm>
#include <array>
#include <utility>

#include "blake3/blake3.h"
#include "ql/expression.h"
#include "ql_compat/compat.h"
#include "tlv/envelope.h"
#include "types/debug_text.h"
#include "types/ids/peer_id.h"
#include "types/value/value_cbor.h"
#include "zql/engine/prepare/permission.h"

namespace zelto::auth {

using types::QlKind;

std::expected<std::shared_ptr<const ql::ExpressionKind>, ql::errors::Error> detail::compile_rule_text(
    std::string_view text, QlKind language) {
  if (language == QlKind::Zql) {
    // The preparer is built on the first ZQL compile and then shared by later calls.
    // Initialization of a function-local static is thread-safe, so concurrent first calls need no
    // lock here.
    static const zql::engine::prepare::PermissionPreparer preparer;
    auto compiled = preparer.prepare(text);
    if (!compiled) return std::unexpected(ql_compat::from_prepare_err(compiled.error()));
    return std::make_shared<const ql::ExpressionKind>(std::move(*compiled).into_expr());
  }
  auto parsed = ql::Expression::compile_old_builder_query(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // The shared pointer gets its own expression object, which therefore outlives the parse result
  // that is local to this function.
  return std::make_shared<const ql::ExpressionKind>(parsed->main());
}

// ---- Rule sets -------------------------------------------------------------------------------

std::string PermissionRules::merge_queries(std::vector<std::string> texts, bool zql) {
  // The separator opens the parenthesis of the next text and the loop closes it, so operators
  // inside a text cannot bind to its neighbours. In ZQL the texts "a" and "b AND c" give "(a) OR
  // (b AND c)".
  const std::string_view separator = zql ? " OR (" : " || (";
  // A list without texts permits nothing, so it has to become a false expression and not an empty
  // string, which intersect would otherwise wrap into a broken text.
  if (texts.empty()) return zql ? "(FALSE)" : "(false)";
  std::string out = "(" + texts.front() + ")";
  for (std::size_t i = 1; i < texts.size(); ++i) {
    out += separator;
    out += texts[i];
    out += ')';
  }
  return out;
}

// Permits what either side permits. Each collection keeps a list of separate texts, a's first and
// then those b adds; nothing is joined into one string here.
PermissionRules PermissionRules::union_of(PermissionRules a, PermissionRules b) {
  a.everything = a.everything || b.everything;
  if (a.everything) {
    // Once everything is permitted the texts no longer matter. Dropping them gives such a union
    // one form, whichever texts the operands held.
    a.queries_by_collection.clear();
    return a;
  }
  for (auto& [collection, texts] : b.queries_by_collection) {
    auto it = a.queries_by_collection.find(collection);
    if (it == a.queries_by_collection.end()) {
      // Taken over as it stands, repeats and empty lists included.
      a.queries_by_collection.emplace(collection, std::move(texts));
      continue;
    }
    // Only texts a held before: repeats within b's list are kept as b wrote them.
    const std::size_t before = it->second.size();
    // With a holding ["p"] and b holding ["p", "q", "q"], the result is ["p", "q", "q"]: "p" was
    // there before, while the second "q" is compared with "p" alone.
    for (auto& text : texts) {
      // The iterator is fetched anew for each text because push_back may reallocate the vector and
      // invalidate an earlier one.
      const auto first = it->second.begin();
      if (std::find(first, first + static_cast<std::ptrdiff_t>(before), text) == first + static_cast<std::ptrdiff_t>(before)) {
        it->second.push_back(std::move(text));
      }
    }
  }
  return a;
}

// Permits what both sides permit. A side that permits everything adds no limit, so the other is
// returned unchanged, with its own list of texts.
PermissionRules PermissionRules::intersect(PermissionRules a, PermissionRules b, bool zql) {
  if (b.everything) return a;
  if (a.everything) return b;
  const std::string_view op = zql ? "AND" : "&&";
  PermissionRules out;
  auto ia = a.queries_by_collection.begin();
  auto ib = b.queries_by_collection.begin();
  // Walks both maps side by side, which relies on their keys being sorted. A collection named by
  // one side alone is skipped and so ends up without rules, which means refused.
  while (ia != a.queries_by_collection.end() && ib != b.queries_by_collection.end()) {
    if (ia->first < ib->first) {
      ++ia;
    } else if (ib->first < ia->first) {
      ++ib;
    } else {
      // Each side is merged with OR and wrapped once more before the two are joined. In ZQL ["p",
      // "q"] and ["r"] give the single text "((p) OR (q)) AND ((r))". Without the outer pair, AND
      // would bind more tightly than the OR and "p" alone would be enough.
      std::string text = "(" + merge_queries(std::move(ia->second), zql) + ") ";
      text += op;
      text += " (" + merge_queries(std::move(ib->second), zql) + ")";
      out.queries_by_collection.emplace(ia->first, std::vector<std::string>{std::move(text)});
      ++ia;
      ++ib;
    }
  }
  return out;
}

PermissionRules::MismatchOutcome PermissionRules::mismatched_ql_intersection(PermissionRules& a, QlKind a_lang,
                                                                             PermissionRules b, QlKind b_lang) {
  using Kind = MismatchOutcome::Kind;
  // Narrows a in place and returns what that demands of the language. Texts of two languages
  // cannot be joined, so a result exists only where one side's texts can stand alone or no text is
  // left.
  const bool a_texts = a.has_texts();
  const bool b_texts = b.has_texts();
  if (a_texts && !b_texts) {
    // b adds no limit, so a's texts stay as they are and the result must keep a's language. If b
    // permits nothing, a is emptied below and either language will do.
    if (b.everything) return {Kind::Language, a_lang};
    a = PermissionRules{};
    return {};
  }
  if (a_texts && b_texts) {
    // A shared collection would need texts of both languages joined by AND, which neither can
    // express. With no collection in common the intersection of the texts is empty, so they can be
    // dropped without a conflict.
    for (const auto& [collection, texts] : b.queries_by_collection) {
      if (a.queries_by_collection.contains(collection)) return {Kind::Conflict};
    }
    a.queries_by_collection.clear();
    return {};
  }
  if (!b_texts) {
    // Neither side has texts here, so the flag is all that is left to combine.
    a.everything = a.everything && b.everything;
    return {};
  }
  // The mirror of the first case: a adds no limit, so b's rules replace it and bring their
  // language along. If a permits nothing, it is left as it is and b's texts are dropped.
  if (a.everything) {
    a = std::move(b);
    return {Kind::Language, b_lang};
  }
  return {};
}

std::string PermissionRules::debug() const {
  std::string out = "PermissionRules { everything: ";
  out += everything ? "true" : "false";
  out += ", queries_by_collection: {";
  bool first = true;
  // The map is sorted, so equal rule sets print alike whatever order their collections were added
  // in.
  for (const auto& [collection, texts] : queries_by_collection) {
    if (!first) out += ", ";
    first = false;
    out += types::debug_quote(collection) + ": [";
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i) out += ", ";
      out += types::debug_quote(texts[i]);
    }
    out += ']';
  }
  out += "} }";
  return out;
}

// ---- Permissions -----------------------------------------------------------------------------

namespace {

// The language a rule set of a cross-language combination requires of the result, if any.
struct Imposed {
  // Set when no single language could carry the result; the language field is then left empty and
  // is not looked at.
  bool conflict = false;
  // Empty means that the rule set holds no texts which would need a particular language.
  std::optional<QlKind> language;
};

// Step 4 of a cross-language union or intersection: a's language unless one rule set imposes
// another; two different impositions cannot be met.
std::optional<std::optional<QlKind>> result_language(const Imposed& read, const Imposed& write,
                                                     std::optional<QlKind> a_version) {
  // The outer optional tells whether a result exists, the inner one is the ql_version to store. If
  // read needs ZQL and write the older language, the outer one is empty and the whole combination
  // fails.
  if (read.conflict || write.conflict) return std::nullopt;
  if (read.language && write.language && *read.language != *write.language) return std::nullopt;
  if (read.language) return std::optional<QlKind>(read.language);
  if (write.language) return std::optional<QlKind>(write.language);
  // Wrapping a_version explicitly keeps two answers apart: an unset version is still a success,
  // and the caller stores it as unset.
  return std::optional<std::optional<QlKind>>(a_version);
}

// Updates a to the union of both sides. Unlike the intersection, two sides with texts conflict
// even when their collections differ, because the union would have to keep the texts of both.
Imposed union_mismatched(PermissionRules& a, QlKind a_lang, PermissionRules b, QlKind b_lang) {
  if (a.everything || b.everything) {
    // The texts are dropped along with their languages, so this outcome places no demand on the
    // result.
    a = PermissionRules{true, {}};
    return {};
  }
  const bool a_texts = a.has_texts();
  const bool b_texts = b.has_texts();
  if (a_texts && b_texts) return {true, std::nullopt};
  if (a_texts) return {false, a_lang};
  if (b_texts) {
    // a has no texts and does not permit everything, so replacing it with b loses no permission.
    a = std::move(b);
    return {false, b_lang};
  }
  return {};
}

Imposed from_outcome(PermissionRules::MismatchOutcome o) {
  using Kind = PermissionRules::MismatchOutcome::Kind;
  switch (o.kind) {
    case Kind::Conflict: return {true, std::nullopt};
    case Kind::Language: return {false, o.language};
    case Kind::NoLanguage: break;
  }
  return {};
}

}  // namespace

std::optional<Permission> Permission::union_of(Permission a, Permission b) {
  // Remote queries stay unset if neither side sets them; otherwise an unset side counts as false.
  // Unset with true gives true, and unset with false gives false.
  std::optional<bool> remote;
  if (a.remote_query || b.remote_query) remote = a.remote_query.value_or(false) || b.remote_query.value_or(false);
  if (a.language() == b.language()) {
    a.remote_query = remote;
    a.read = PermissionRules::union_of(std::move(a.read), std::move(b.read));
    a.write = PermissionRules::union_of(std::move(a.write), std::move(b.write));
    return a;
  }
  const QlKind a_lang = a.language();
  const QlKind b_lang = b.language();
  // Read and write are combined before a language is chosen, because one ql_version has to serve
  // both. A failure discards the half-changed a, which is this function's own parameter.
  const Imposed read = union_mismatched(a.read, a_lang, std::move(b.read), b_lang);
  const Imposed write = union_mismatched(a.write, a_lang, std::move(b.write), b_lang);
  auto language = result_language(read, write, a.ql_version);
  if (!language) return std::nullopt;
  a.ql_version = *language;
  a.remote_query = remote;
  return a;
}

std::optional<Permission> Permission::intersect(Permission a, Permission b) {
  std::optional<bool> remote;
  // Here both sides must have set the value, in contrast to the union: true with unset gives
  // unset, not true.
  if (a.remote_query && b.remote_query) remote = *a.remote_query && *b.remote_query;
  if (a.language() == b.language()) {
    const bool zql = a.is_zql();
    a.remote_query = remote;
    a.read = PermissionRules::intersect(std::move(a.read), std::move(b.read), zql);
    a.write = PermissionRules::intersect(std::move(a.write), std::move(b.write), zql);
    return a;
  }
  const QlKind a_lang = a.language();
  const QlKind b_lang = b.language();
  const Imposed read =
      from_outcome(PermissionRules::mismatched_ql_intersection(a.read, a_lang, std::move(b.read), b_lang));
  // A conflict in the read rules already rules out a result, so the write rules need not be
  // combined.
  if (read.conflict) return std::nullopt;
  const Imposed write =
      from_outcome(PermissionRules::mismatched_ql_intersection(a.write, a_lang, std::move(b.write), b_lang));
  auto language = result_language(read, write, a.ql_version);
  if (!language) return std::nullopt;
  a.ql_version = *language;
  a.remote_query = remote;
  return a;
}

// Makes a text usable as a quoted literal inside a rule, so that it's becomes 'it\'s'. Backslashes
// are escaped too; otherwise a text ending in one would swallow the closing quote.
std::string quote_rule_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// Adds rules for the built-in collections to both the read and the write set and returns the
// changed permission. Without a peer, no rule for "__lume_peer_info" is added.
Permission Permission::mixin_zelto_permissions(Permission permission, const base::PeerPubkey* peer) {
  std::optional<std::string> peer_text;
  if (peer) peer_text = types::FullPeerId{types::PeerId{*peer}}.to_string();
  for (PermissionRules* rules : {&permission.write, &permission.read}) {
    // Such a rule set already covers the built-in collections, so it needs no texts for them.
    if (rules->everything) continue;
    auto& map = rules->queries_by_collection;
    // Assigning replaces a list that the permission may already hold for this collection, instead
    // of extending it.
    map.insert_or_assign("__presence", std::vector<std::string>{"true"});
    if (peer_text) map.insert_or_assign("__lume_peer_info", std::vector<std::string>{"_id == " + quote_rule_literal(*peer_text)});
    // "__collections" lists itself only when the rule set named it already.
    std::vector<std::string> names;
    names.reserve(map.size());
    // Runs after the inserts above so that the built-in collections are listed as well. For a rule
    // set naming "cars" and no peer, "__collections" receives "_id == '__presence'" and "_id ==
    // 'cars'". The names are collected in a separate vector because the map must not change while
    // it is being walked.
    for (const auto& [collection, texts] : map) names.push_back("_id == " + quote_rule_literal(collection));
    map.insert_or_assign("__collections", std::move(names));
  }
  return permission;
}

std::optional<Permission> Permission::read_by_collection(std::string_view collection) const {
  auto it = read.queries_by_collection.find(std::string(collection));
  // Asks for texts and not for the everything flag: without texts for the collection the answer is
  // empty even if the flag is set. An entry with an empty list counts the same as no entry.
  if (it == read.queries_by_collection.end() || it->second.empty()) return std::nullopt;
  Permission out;
  out.ql_version = ql_version;
  out.remote_query = remote_query;
  // The flag travels with the copied texts, while the write rules of the result keep their
  // defaults.
  out.read.everything = read.everything;
  out.read.queries_by_collection.emplace(it->first, it->second);
  return out;
}

std::expected<std::optional<std::shared_ptr<const ql::ExpressionKind>>, ql::errors::Error>
Permission::compile_read_by_collection(std::string_view collection) const {
  auto it = read.queries_by_collection.find(std::string(collection));
  // Having no texts is a success with an empty optional, which callers can tell apart from a text
  // that fails to compile. The everything flag plays no part in this.
  if (it == read.queries_by_collection.end() || it->second.empty()) {
    return std::optional<std::shared_ptr<const ql::ExpressionKind>>();
  }
  auto compiled = detail::compile_rule_text(PermissionRules::merge_queries(it->second, is_zql()), language());
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  return std::optional<std::shared_ptr<const ql::ExpressionKind>>(std::move(*compiled));
}

// ---- Checksum --------------------------------------------------------------------------------

namespace {

void feed_u64(blake3::Hasher& h, std::uint64_t v) {
  std::array<std::uint8_t, 8> b{};
  // Writes the lowest byte first by shifting, so the hash does not depend on the byte order of the
  // machine. The value 258 is fed as 2, 1 and then six zeros.
  for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(b);
}

void feed_byte(blake3::Hasher& h, std::uint8_t v) { h.update(std::span<const std::uint8_t>(&v, 1)); }

// The byte 0xFF occurs in no valid UTF-8 text, so it marks where a name or text ends: "ab", "c"
// and "a", "bc" hash differently. The counts separate the lists from each other. Collections come
// in key order, but the texts keep their list order, so reordering them changes the hash.
void feed_rules(blake3::Hasher& h, const PermissionRules& rules) {
  feed_byte(h, rules.everything ? 1 : 0);
  for (const auto& [collection, texts] : rules.queries_by_collection) {
    h.update(collection);
    feed_byte(h, 0xFF);
    for (const auto& text : texts) {
      h.update(text);
      feed_byte(h, 0xFF);
    }
    feed_u64(h, texts.size());
  }
  feed_u64(h, rules.queries_by_collection.size());
}

}  // namespace

// The order and width of what is fed here define the checksum. Moving a field or changing its size
// would give an unchanged permission a different value.
std::vector<std::uint8_t> Permission::get_checksum() const {
  blake3::Hasher h;
  feed_u64(h, is_zql() ? 1 : 0);
  // A leading byte tells set from unset, so a remote query value of false does not hash like a
  // missing one.
  if (remote_query) {
    feed_byte(h, 1);
    feed_byte(h, *remote_query ? 1 : 0);
  } else {
    feed_byte(h, 0);
  }
  feed_rules(h, read);
  feed_rules(h, write);
  const auto digest = h.finalize();
  std::vector<std::uint8_t> value(digest.begin(), digest.end());
  return tlv::into_vec(tlv::TLV(std::nullopt, {tlv::TypeTag::Blake3}, tlv::Value(std::move(value))));
}

// ---- Canonical CBOR --------------------------------------------------------------------------

namespace {

// Reads a field's value unless the key was seen already (the duplicate-field error).
template <class T>
std::expected<bool, cbor::Error> read_once(cbor::Reader& r, bool& seen, std::string_view name, T& out) {
  // Returning true tells the map walker that the key was consumed; the callbacks return false for
  // keys they do not know. The flag is kept apart from the value because a decoded default looks
  // no different from a field that never came.
  if (seen) return std::unexpected(cbor::duplicate_field(name));
  seen = true;
  if (auto d = cbor::decode(r, out); !d) return std::unexpected(std::move(d.error()));
  return true;
}

void encode_queries(cbor::Writer& w, const std::map<std::string, std::vector<std::string>>& map) {
  cbor::encode(w, map);
}

}  // namespace

void cbor_encode(cbor::Writer& w, const PermissionRules& rules) {
  // The number given here must equal the count of key and value pairs that follow, or the output
  // is not well-formed CBOR. The same holds for the map of four below.
  w.map(2);
  w.text("everything");
  w.boolean(rules.everything);
  w.text("queries_by_collection");
  encode_queries(w, rules.queries_by_collection);
}

cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, PermissionRules& out) {
  // Filled in place of out, which is assigned only after both required fields have been found.
  PermissionRules rules;
  bool everything = false, queries = false;
  auto walked = detail::read_text_keyed_map(r, head, "PermissionRules", [&](std::string_view key) -> std::expected<bool, cbor::Error> {
    if (key == "everything") return read_once(r, everything, key, rules.everything);
    if (key == "queries_by_collection") return read_once(r, queries, key, rules.queries_by_collection);
    return false;
  });
  if (!walked) return walked;
  if (!everything) return std::unexpected(cbor::missing_field("everything"));
  if (!queries) return std::unexpected(cbor::missing_field("queries_by_collection"));
  out = std::move(rules);
  return {};
}

void cbor_encode(cbor::Writer& w, const Permission& permission) {
  w.map(4);
  w.text("ql_version");
  // Writes the language in effect and not the optional itself, so a permission with an unset
  // version is encoded with a definite one.
  cbor::encode(w, permission.language());
  w.text("remote_query");
  cbor::encode(w, permission.remote_query);
  w.text("read");
  cbor_encode(w, permission.read);
  w.text("write");
  cbor_encode(w, permission.write);
}

cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, Permission& out) {
  Permission p;
  bool version = false, remote = false, read = false, write = false;
  // Used when the input has no ql_version. The field is set either way at the end, so a decoded
  // permission always carries a version.
  QlKind kind = QlKind::OldBuilderQuery;
  auto walked = detail::read_text_keyed_map(r, head, "Permission", [&](std::string_view key) -> std::expected<bool, cbor::Error> {
    if (key == "ql_version") return read_once(r, version, key, kind);
    if (key == "remote_query") return read_once(r, remote, key, p.remote_query);
    if (key == "read") return read_once(r, read, key, p.read);
    if (key == "write") return read_once(r, write, key, p.write);
    return false;
  });
  if (!walked) return walked;
  // The rule sets are required, while the version and the remote query may be left out.
  if (!read) return std::unexpected(cbor::missing_field("read"));
  if (!write) return std::unexpected(cbor::missing_field("write"));
  p.ql_version = kind;
  out = std::move(p);
  return {};
}

// ---- The authentication backend's form -------------------------------------------------------

namespace dto::v1 {

namespace {

// The language number: 0 or null the older language, 1 ZQL. A larger one is only kept: the
// caller refuses it, and the rules stay marked as the older language meanwhile.
cbor::Result decode_ql_version(cbor::Reader& r, std::optional<std::uint8_t>& number, std::optional<QlKind>& out) {
  if (auto d = cbor::decode(r, number); !d) return d;
  // A null leaves the number empty and selects the older language, just as 0 does.
  out = number && *number == 1 ? QlKind::Zql : QlKind::OldBuilderQuery;
  return {};
}

}  // namespace

// Expects the head of the map to have been read already, since decode_permission has to look at it
// to recognize a null.
cbor::Result decode_rules(cbor::Reader& r, const cbor::Item& head, PermissionRules& out) {
  auth::PermissionRules rules;
  bool everything = false, queries = false;
  auto walked = detail::read_text_keyed_map(r, head, "PermissionRules", [&](std::string_view key) -> std::expected<bool, cbor::Error> {
    if (key == "everything") return read_once(r, everything, key, rules.everything);
    if (key == "queriesByCollection" || key == "queries_by_collection") {
      // Both spellings share one flag, so input that uses the two together is refused as a
      // duplicate. Errors name the first spelling whichever was used.
      return read_once(r, queries, "queriesByCollection", rules.queries_by_collection);
    }
    return false;
  });
  if (!walked) return walked;
  if (!everything) return std::unexpected(cbor::missing_field("everything"));
  if (!queries) return std::unexpected(cbor::missing_field("queriesByCollection"));
  out.rules = std::move(rules);
  return {};
}

cbor::Result decode_permission(cbor::Reader& r, const cbor::Item& head, Permission& out) {
  std::optional<QlKind> version;
  std::optional<std::uint8_t> number;
  std::optional<bool> remote;
  // Four slots for two rule sets: receive and read both describe reading, send and write both
  // describe writing. They are kept apart until the map has been walked, so the order of keys in
  // the input does not matter.
  std::optional<PermissionRules> receive, read, send, write;
  // A null rule set counts as missing.
  auto rules_once = [&r](bool& seen, std::string_view name, std::optional<PermissionRules>& slot) -> std::expected<bool, cbor::Error> {
    // The flag is separate from the slot because a null leaves the slot empty. A second occurrence
    // after a null is therefore still reported as a duplicate.
    if (seen) return std::unexpected(cbor::duplicate_field(name));
    seen = true;
    // Reads the head by hand to recognize a null before decoding, and then passes it on, since the
    // reader has already moved past it.
    auto value = r.next();
    if (!value) return std::unexpected(std::move(value.error()));
    if (value->type == cbor::Type::End) return std::unexpected(cbor::unexpected_end(*value));
    if (value->type == cbor::Type::Null || value->type == cbor::Type::Undefined) return true;
    slot.emplace();
    if (auto d = decode_rules(r, *value, *slot); !d) return std::unexpected(std::move(d.error()));
    return true;
  };
  bool seen_version = false, seen_remote = false, seen_receive = false, seen_read = false, seen_send = false,
       seen_write = false;
  auto walked = detail::read_text_keyed_map(r, head, "Permission", [&](std::string_view key) -> std::expected<bool, cbor::Error> {
    if (key == "qlVersion" || key == "ql_version") {
      if (seen_version) return std::unexpected(cbor::duplicate_field("qlVersion"));
      seen_version = true;
      // Fills both the raw number and the language derived from it; the number is handed out below
      // so that the caller can judge values above 1.
      if (auto d = decode_ql_version(r, number, version); !d) return std::unexpected(std::move(d.error()));
      return true;
    }
    if (key == "remoteQuery") return read_once(r, seen_remote, key, remote);
    if (key == "receive") return rules_once(seen_receive, key, receive);
    if (key == "read") return rules_once(seen_read, key, read);
    if (key == "send") return rules_once(seen_send, key, send);
    if (key == "write") return rules_once(seen_write, key, write);
    return false;
  });
  if (!walked) return walked;
  auth::Permission p;
  p.ql_version = version.value_or(QlKind::OldBuilderQuery);
  p.remote_query = remote;
  // The name receive takes precedence over read, and send over write below. A null receive leaves
  // its slot empty, so read is used instead; with neither present the rules keep their defaults.
  // The set that loses has still been decoded, so an error in it fails the whole call.
  if (receive) p.read = std::move(receive->rules);
  else if (read) p.read = std::move(read->rules);
  if (send) p.write = std::move(send->rules);
  else if (write) p.write = std::move(write->rules);
  out.permission = std::move(p);
  out.ql_version = number;
  return {};
}

}  // namespace dto::v1

}  // namespace zelto::auth
