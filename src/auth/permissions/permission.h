// What a peer may read and write: one rule set for each direction, a rule being a query text of
// the permission's language that a document of its collection must satisfy. Permissions travel
// in certificates, identity data and login answers, combine along certificate chains
// (intersection) and across them (union), and carry a checksum that every peer computes alike.
//
//   Permission p;
//   p.ql_version = types::QlKind::Zql;
//   p.read.queries_by_collection["tasks"] = {"_id = 'a'", "_id = 'b'"};
//   auto both = Permission::intersect(p, other);      // nothing when the languages collide
//   auto bytes = cbor::to_bytes(p);                    // the canonical form of certificates
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/peer_pubkey.h"
#include "cbor/codec.h"
#include "ql/errors.h"
#include "ql/expression.h"
#include "types/value/value.h"

namespace zelto::auth {

// The rules of one direction. Collection names order by their bytes.
struct PermissionRules {
  // Every document of every collection; the map is then irrelevant.
  bool everything = false;
  // For each named collection the rule texts; a document is permitted when any of them holds.
  // A collection that is not named is not permitted (unless `everything`).
  std::map<std::string, std::vector<std::string>> queries_by_collection;

  bool has_texts() const noexcept { return !queries_by_collection.empty(); }

  // Both rule sets in one language: either's documents. A side with `everything` gives
  // `everything` and an empty map; otherwise each collection's list gains the other side's texts
  // it did not hold yet, in their order.
  static PermissionRules union_of(PermissionRules a, PermissionRules b);
  // Documents of both: a side with `everything` gives the other side; otherwise only the
  // collections both name remain, each with one text, the conjunction of the two merged lists.
  static PermissionRules intersect(PermissionRules a, PermissionRules b, bool zql);

  // What an intersection of rule sets of two different languages leaves for the language of the
  // result: none, one of the two, or a collision (both name one collection).
  struct MismatchOutcome {
    enum class Kind : std::uint8_t { NoLanguage, Language, Conflict };
    Kind kind = Kind::NoLanguage;
    types::QlKind language = types::QlKind::OldBuilderQuery;  // Language only
    friend bool operator==(const MismatchOutcome&, const MismatchOutcome&) = default;
  };
  // Intersects `a` (in `a_lang`) with `b` (in `b_lang`) in place without mixing texts of the two
  // languages in one rule set.
  static MismatchOutcome mismatched_ql_intersection(PermissionRules& a, types::QlKind a_lang, PermissionRules b,
                                                    types::QlKind b_lang);
  // One text that holds when any of `texts` does: "(q1) OR (q2)" in ZQL, "(q1) || (q2)" in the
  // older language; the language's false in parentheses for no texts.
  static std::string merge_queries(std::vector<std::string> texts, bool zql);

  // PermissionRules { everything: false, queries_by_collection: {"tasks": ["true"]} }
  std::string debug() const;

  friend bool operator==(const PermissionRules&, const PermissionRules&) = default;
};

// The permission record. Every rule text of both rule sets is in the language `ql_version`
// names; an unset language is the older one (as it is written and checksummed).
struct Permission {
  std::optional<types::QlKind> ql_version;
  // Whether the holder may run queries on remote peers; unset when not stated.
  std::optional<bool> remote_query;
  PermissionRules read;
  PermissionRules write;

  types::QlKind language() const noexcept { return ql_version.value_or(types::QlKind::OldBuilderQuery); }
  bool is_zql() const noexcept { return language() == types::QlKind::Zql; }

  // Nothing when the two cannot be combined without mixing languages in one rule set.
  static std::optional<Permission> union_of(Permission a, Permission b);
  static std::optional<Permission> intersect(Permission a, Permission b);

  // The rules every peer holds over its own system documents, added to each rule set that does
  // not permit everything: "__presence" readable and writable whole, "__lume_peer_info" for
  // the peer's own document (when its key is given), and "__collections" for the collections
  // the rule set names. Collection names and the peer's text enter the rules as quoted string
  // literals, so no name can change what a rule means.
  static Permission mixin_zelto_permissions(Permission permission, const base::PeerPubkey* peer);

  // Only `collection`'s read rules (write permits nothing); nothing when it has no read texts.
  std::optional<Permission> read_by_collection(std::string_view collection) const;
  // `collection`'s read texts compiled as one predicate; nothing when it has no read texts.
  // `everything` is not consulted: the caller handles it.
  std::expected<std::optional<std::shared_ptr<const ql::ExpressionKind>>, ql::errors::Error> compile_read_by_collection(
      std::string_view collection) const;

  // The TLV (no semantic tag, type tag Blake3) of the BLAKE3 digest over the language, the
  // remote-query flag and both rule sets. Equal records give equal checksums on every peer.
  std::vector<std::uint8_t> get_checksum() const;

  // Languages compare as written: an unset one equals the older language.
  friend bool operator==(const Permission& a, const Permission& b) {
    return a.language() == b.language() && a.remote_query == b.remote_query && a.read == b.read && a.write == b.write;
  }
};

// A string literal holding `text` in either query language: single quotes, with the quote and
// the backslash escaped by a backslash.
std::string quote_rule_literal(std::string_view text);

// The canonical CBOR forms (certificates, identity data): a permission is the map "ql_version",
// "remote_query", "read", "write" in this order, a rule set the map "everything",
// "queries_by_collection". Reading takes the keys in any order and skips unknown ones; a missing
// "ql_version" is the older language, a missing or null "remote_query" is unset.
void cbor_encode(cbor::Writer& w, const PermissionRules& rules);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, PermissionRules& out);
void cbor_encode(cbor::Writer& w, const Permission& permission);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, Permission& out);

namespace dto::v1 {

// A permission as an authentication backend answers it with a successful login: keys
// "qlVersion" (or "ql_version"), "remoteQuery", "receive" or "read", "send" or "write"; rule sets
// with "everything" and "queriesByCollection" (or "queries_by_collection"). The language number
// (0 to 255) is 0 for the older language and 1 for ZQL. A larger number is read and kept in
// `ql_version`, so that the login can refuse it as a language it does not support: its rules can
// be read as neither, and `permission` must then not be used.
struct Permission {
  auth::Permission permission;
  // The number as the backend wrote it; none when it is missing or null.
  std::optional<std::uint8_t> ql_version;
};
// Rule sets of this form.
struct PermissionRules {
  auth::PermissionRules rules;
};

cbor::Result decode_permission(cbor::Reader& r, const cbor::Item& head, Permission& out);
cbor::Result decode_rules(cbor::Reader& r, const cbor::Item& head, PermissionRules& out);

}  // namespace dto::v1

namespace detail {

// One rule text compiled in `language`: ZQL through the permission preparer (which admits only
// the document id), the older language parsed with a fresh depth guard.
std::expected<std::shared_ptr<const ql::ExpressionKind>, ql::errors::Error> compile_rule_text(std::string_view text,
                                                                                               types::QlKind language);

// Walks the map whose head `head` is (any other item is the invalid-type error naming
// `record`): for every text key, `on_key(key)` reads its value and gives true, or gives false to
// have it skipped. Non-text keys and their values are skipped.
template <class OnKey>
cbor::Result read_text_keyed_map(cbor::Reader& r, const cbor::Item& head, std::string_view record, OnKey&& on_key) {
  if (head.type != cbor::Type::Map) {
    return std::unexpected(cbor::invalid_type(cbor::describe(head), "struct " + std::string(record)));
  }
  for (;;) {
    auto key = r.next();
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->type == cbor::Type::End) return {};
    if (key->type != cbor::Type::Text) {
      if (auto s = r.skip_rest(*key); !s) return s;
      if (auto s = r.skip(); !s) return s;
      continue;
    }
    const std::string name = key->text();
    std::expected<bool, cbor::Error> taken = on_key(std::string_view(name));
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (!*taken) {
      if (auto s = r.skip(); !s) return s;
    }
  }
}

}  // namespace detail

}  // namespace zelto::auth

// The backend's forms are only read: what this side writes is the canonical form.
template <>
struct zelto::cbor::Codec<zelto::auth::dto::v1::Permission> {
  static Result decode(Reader& r, const Item& head, zelto::auth::dto::v1::Permission& out) {
    return zelto::auth::dto::v1::decode_permission(r, head, out);
  }
};
template <>
struct zelto::cbor::Codec<zelto::auth::dto::v1::PermissionRules> {
  static Result decode(Reader& r, const Item& head, zelto::auth::dto::v1::PermissionRules& out) {
    return zelto::auth::dto::v1::decode_rules(r, head, out);
  }
};
