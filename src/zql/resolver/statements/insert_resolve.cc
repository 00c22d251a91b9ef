#include "zql/resolver/statements/insert_resolve.h"

#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cbor/head.h"
#include "logging/panic.h"
#include "zql/resolver/binding/converter.h"
#include "zql/resolver/arguments/parameterised.h"
#include "zql/resolver/binding/collection_resolve.h"
#include "zql/resolver/statements/returning.h"
#include "zql/resolver/statements/select_resolve.h"
#include "zql_shared/eval_document.h"
#include "zql_shared/eval_visitor.h"

namespace zelto::zql::resolver::modification {

namespace ast = zql_shared::ast;
namespace mu = zql_shared::mutators;
using errors::InvalidInsertASTError;
using errors::ResolverError;
using types::Value;

std::optional<zql_shared::MapMutators> InsertPayload::into_mutators() && {
  if (auto* m = std::get_if<zql_shared::MapMutators>(&node)) return std::move(*m);
  return std::nullopt;
}

bool legacy_dml(flags::FeatureFlags flags, const std::optional<Value>& directives) {
  if (flags.legacy_dml()) return true;
  if (!directives) return false;
  const auto* object = directives->if_object();
  if (object == nullptr) return false;
  auto it = object->find(std::string_view("#disable_dml"));
  if (it == object->end()) return false;
  if (const bool* b = it->second.if_bool()) return *b;
  if (const std::string* s = it->second.if_string()) return *s == "true";
  return false;
}

std::optional<std::int64_t> settable_counter_amount(const Value& value) noexcept {
  if (const auto* i = value.if_i64()) return *i;
  if (const auto* u = value.if_u64()) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(*u > kMax ? kMax : *u);
  }
  return std::nullopt;
}

namespace {

// Stores the mutator made of `part` under `name`, replacing an earlier one. The fields of an
// object come in key order, so the mutator is mostly made in its place at the end, without a
// search and without moving a mutator made first.
template <class Part>
void put(zql_shared::MapMutators& map, std::string_view name, Part&& part) {
  auto [at, added] = map.try_emplace(name, std::forward<Part>(part));
  if (!added) at->second = zql_shared::Mutator(std::forward<Part>(part));
}

}  // namespace

void insert(zql_shared::MapMutators& map, std::string_view name, zql_shared::Mutator mutator) {
  put(map, name, std::move(mutator));
}

std::expected<types::AttachmentHandle, std::string> resolve_from_typed_attachment(const Value::Object& object) {
  auto handle = types::AttachmentHandle::try_from_typed_value(object);
  if (!handle) return std::unexpected(handle.error().to_string());
  return std::move(*handle);
}

std::expected<types::AttachmentHandle, std::string> resolve_attachment(const Value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) return std::unexpected(std::string("invalid attachment"));
  auto typed = types::is_typed_attachment_object(*object);
  if (!typed) return std::unexpected(typed.error().to_string());
  if (*typed) return resolve_from_typed_attachment(*object);
  auto handle = types::AttachmentHandle::try_from_untyped_value(*object);
  if (!handle) return std::unexpected(handle.error().to_string());
  return std::move(*handle);
}

namespace {

// A value as the caller handed it over: copied out of a borrowed value, moved out of an owned
// one. The same conversions serve both, so a payload built from an owned document copies none of
// its values.
template <class V>
Value take(V& value) {
  if constexpr (std::is_const_v<V>) {
    return value;
  } else {
    return std::move(value);
  }
}

template <class V>
std::expected<void, std::string> put_mutator(zql_shared::MapMutators& map, std::string_view name, V& value);

template <class V>
std::expected<zql_shared::Mutator, std::string> to_mutator(V& value) {
  auto* object = value.if_object();
  if (object == nullptr) return zql_shared::Mutator{mu::SetValue{take(value)}};
  // An object that cannot even be told apart as an attachment is an ordinary object.
  if (auto typed = types::is_typed_attachment_object(*object); typed && *typed) {
    auto handle = resolve_from_typed_attachment(*object);
    if (!handle) return std::unexpected(std::move(handle.error()));
    return zql_shared::Mutator{mu::SetAttachment{std::move(*handle)}};
  }
  zql_shared::MapMutators fields;
  fields.reserve(object->size());
  for (auto& [key, member] : *object) {
    if (auto added = put_mutator(fields, key, member); !added) return std::unexpected(std::move(added.error()));
  }
  return zql_shared::Mutator{mu::MapUpdate{std::move(fields)}};
}

// to_mutator's mutator stored under `name`; a plain value's is made in its place.
template <class V>
std::expected<void, std::string> put_mutator(zql_shared::MapMutators& map, std::string_view name, V& value) {
  if (value.if_object() == nullptr) {
    put(map, name, mu::SetValue{take(value)});
    return {};
  }
  auto m = to_mutator(value);
  if (!m) return std::unexpected(std::move(m.error()));
  put(map, name, std::move(*m));
  return {};
}

}  // namespace

std::expected<zql_shared::Mutator, std::string> value_to_mutator(const Value& value) { return to_mutator(value); }

namespace {

// The attachment error as the caller's error type.
template <class E>
E attachment_error(std::string text);
template <>
std::string attachment_error<std::string>(std::string text) {
  return text;
}
template <>
ResolverError attachment_error<ResolverError>(std::string text) {
  return ResolverError::AttachmentConversion{std::move(text)};
}

}  // namespace

namespace {

template <class E, class V>
std::expected<void, E> add_mutator(zql_shared::MapMutators& map, std::string_view name, V& value,
                                   zql_shared::CrdtMapRef definition, bool latest, bool objects_as_maps) {
  using Hooks = ValueResolverError<E>;
  const auto declared = definition.lookup(name);
  if (!declared) {
    if (latest && objects_as_maps) {
      if (auto added = put_mutator(map, name, value); !added) {
        return std::unexpected(attachment_error<E>(std::move(added.error())));
      }
    } else {
      put(map, name, mu::SetValue{take(value)});
    }
    return {};
  }
  switch (declared->crdt_type) {
    case types::CrdtType::Map: {
      auto* object = value.if_object();
      if (object == nullptr) return std::unexpected(Hooks::on_map_update_with_non_map(name, value));
      zql_shared::MapMutators fields;
      fields.reserve(object->size());
      for (auto& [key, member] : *object) {
        auto added = add_mutator<E>(fields, key, member, declared->nested, latest, objects_as_maps);
        if (!added) return added;
      }
      put(map, name, mu::MapUpdate{std::move(fields)});
      return {};
    }
    case types::CrdtType::Attachment: {
      auto handle = resolve_attachment(value);
      if (!handle) return std::unexpected(attachment_error<E>(std::move(handle.error())));
      put(map, name, mu::SetAttachment{std::move(*handle)});
      return {};
    }
    case types::CrdtType::StCounter: {
      const auto amount = settable_counter_amount(value);
      if (!amount) return std::unexpected(Hooks::on_invalid_counter_value(name, value));
      put(map, name, mu::StCounterSet{*amount});
      return {};
    }
    case types::CrdtType::Register:
      put(map, name, mu::SetValue{take(value)});
      return {};
    case types::CrdtType::Counter:
    case types::CrdtType::Set:
      return std::unexpected(Hooks::on_unsupported_crdt_type(name, declared->crdt_type));
  }
  return std::unexpected(Hooks::on_unsupported_crdt_type(name, declared->crdt_type));
}

}  // namespace

template <class E>
std::expected<void, E> add_to_map_mutators(zql_shared::MapMutators& map, std::string_view name, const Value& value,
                                           zql_shared::CrdtMapRef definition, bool latest, bool objects_as_maps) {
  return add_mutator<E>(map, name, value, definition, latest, objects_as_maps);
}

template std::expected<void, std::string> add_to_map_mutators<std::string>(zql_shared::MapMutators&, std::string_view,
                                                                          const Value&, zql_shared::CrdtMapRef, bool,
                                                                          bool);
template std::expected<void, ResolverError> add_to_map_mutators<ResolverError>(zql_shared::MapMutators&,
                                                                              std::string_view, const Value&,
                                                                              zql_shared::CrdtMapRef, bool, bool);

namespace {

std::unexpected<InvalidInsertASTError> not_an_object(const Value& value) {
  return std::unexpected(InvalidInsertASTError(InvalidInsertASTError::InvalidLiteral{
      std::string("Evaluates to a(n) ") + std::string(errors::value_kind_word(value)) + " instead of an object"}));
}

std::expected<types::DocumentId, InvalidInsertASTError> id_of(const Value& id) {
  if (id.is_null()) return std::unexpected(InvalidInsertASTError::InvalidDocumentId{"Null document ID not allowed"});
  auto converted = types::DocumentId::try_from_value(id);
  if (!converted) return std::unexpected(InvalidInsertASTError::InvalidDocumentId{converted.error().to_string()});
  return std::move(*converted);
}

template <class V>
std::expected<ResolvedEntry, InvalidInsertASTError> payload_of(V& value, zql_shared::CrdtMapRef definition,
                                                               flags::FeatureFlags flags) {
  auto* object = value.if_object();
  if (object == nullptr) return not_an_object(value);
  std::optional<types::DocumentId> id;
  // One block for the fields (one more than needed when the object names its "_id").
  zql_shared::MapMutators fields;
  fields.reserve(object->size());
  for (auto& [key, member] : *object) {
    if (std::string_view(key) == "_id") {
      auto converted = id_of(member);
      if (!converted) return std::unexpected(std::move(converted.error()));
      id = std::move(*converted);
      continue;
    }
    auto added =
        add_mutator<std::string>(fields, key, member, definition, flags.lenient_types(), flags.object_default_map());
    if (!added) return std::unexpected(InvalidInsertASTError::InvalidLiteral{std::move(added.error())});
  }
  return ResolvedEntry{id ? std::move(*id) : types::DocumentId(), InsertPayload{std::move(fields)}};
}

template <class V>
std::expected<ResolvedEntry, InvalidInsertASTError> entry_of(V& value, zql_shared::CrdtMapRef definition,
                                                             flags::FeatureFlags flags, bool legacy) {
  if (legacy) return payload_of(value, definition, flags);
  const auto* object = value.if_object();
  if (object == nullptr) return not_an_object(value);
  auto it = object->find(std::string_view("_id"));
  if (it == object->end()) return ResolvedEntry{types::DocumentId(), InsertPayload{take(value)}};
  auto id = id_of(it->second);
  if (!id) return std::unexpected(std::move(id.error()));
  return ResolvedEntry{std::move(*id), InsertPayload{take(value)}};
}

}  // namespace

std::expected<ResolvedEntry, InvalidInsertASTError> resolve_insert_payload(const Value& value,
                                                                           zql_shared::CrdtMapRef definition,
                                                                           flags::FeatureFlags flags) {
  return payload_of(value, definition, flags);
}

std::expected<ResolvedEntry, InvalidInsertASTError> resolve_insert_payload(Value&& value,
                                                                           zql_shared::CrdtMapRef definition,
                                                                           flags::FeatureFlags flags) {
  return payload_of(value, definition, flags);
}

std::optional<std::expected<std::pair<types::DocumentId, zql_shared::InsertFields>, InvalidInsertASTError>>
borrow_insert_payload(const Value& value, zql_shared::CrdtMapRef definition, flags::FeatureFlags flags) {
  const auto* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  const Value* id = nullptr;
  for (const auto& [key, member] : *object) {
    if (std::string_view(key) == "_id") {
      id = &member;
    } else if (definition.has_definition() && definition.lookup(key)) {
      return std::nullopt;
    }
  }
  auto fields = zql_shared::InsertFields::borrow(*object, flags.lenient_types() && flags.object_default_map());
  if (!fields) return std::nullopt;
  using Borrowed = std::expected<std::pair<types::DocumentId, zql_shared::InsertFields>, InvalidInsertASTError>;
  if (id == nullptr) return Borrowed(std::in_place, types::DocumentId(), std::move(*fields));
  auto converted = id_of(*id);
  if (!converted) return Borrowed(std::unexpect, std::move(converted.error()));
  return Borrowed(std::in_place, std::move(*converted), std::move(*fields));
}

std::expected<ResolvedEntry, InvalidInsertASTError> resolve_insert_entry(const Value& value,
                                                                         zql_shared::CrdtMapRef definition,
                                                                         flags::FeatureFlags flags, bool legacy) {
  return entry_of(value, definition, flags, legacy);
}

std::expected<ResolvedEntry, InvalidInsertASTError> resolve_insert_entry(Value&& value,
                                                                         zql_shared::CrdtMapRef definition,
                                                                         flags::FeatureFlags flags, bool legacy) {
  return entry_of(value, definition, flags, legacy);
}

namespace {

// One head of bytes the direct road was found to decode: one that does not read is a fault of ours.
cbor::Head held_head(const std::uint8_t*& p, const std::uint8_t* end) {
  cbor::Head h{};
  if (!cbor::read_definite_head(p, end, h)) zelto::panic("internal error: an argument's document held as bytes does not decode");
  return h;
}

// Past one item of such bytes, their checks already made.
void held_skip(const std::uint8_t*& p, const std::uint8_t* end) {
  const cbor::Head h = held_head(p, end);
  switch (h.major) {
    case 2:
    case 3: p += h.arg; return;
    case 4:
      for (std::uint64_t i = 0; i < h.arg; ++i) held_skip(p, end);
      return;
    case 5:
      for (std::uint64_t i = 0; i < 2 * h.arg; ++i) held_skip(p, end);
      return;
    default: return;
  }
}

// The members of an object held as its CBOR bytes (ArgumentDocuments), which the direct road was
// found to decode, in their order: `member(key, value)` for each, the value's bytes whole.
template <class Member>
void each_member(std::span<const std::uint8_t> object, Member&& member) {
  const std::uint8_t* p = object.data();
  const std::uint8_t* const end = p + object.size();
  const std::uint64_t count = held_head(p, end).arg;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t length = held_head(p, end).arg;
    const std::string_view key(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
    p += length;
    const std::uint8_t* const value = p;
    held_skip(p, end);
    member(key, std::span<const std::uint8_t>(value, static_cast<std::size_t>(p - value)));
  }
}

// The id `id`, the bytes of an object's "_id" (empty where it has none), names, as entry_of reads it.
std::expected<std::optional<types::DocumentId>, InvalidInsertASTError> id_named(std::span<const std::uint8_t> id) {
  if (id.empty()) return std::nullopt;
  auto value = Value::from_cbor_bytes(id);
  if (!value) zelto::panic("internal error: an argument's document held as bytes does not decode");
  auto converted = id_of(*value);
  if (!converted) return std::unexpected(std::move(converted.error()));
  return std::move(*converted);
}

// The entry of an object held as its CBOR bytes, as entry_of makes it of the object they decode
// to, the object written from the bytes.
std::expected<ResolvedEntry, InvalidInsertASTError> entry_of_bytes(const types::CheckedObject& object) {
  auto id = id_named(object.id);
  if (!id) return std::unexpected(std::move(id.error()));
  return ResolvedEntry{id->has_value() ? std::move(**id) : types::DocumentId(), InsertPayload{InsertPayload::Bytes{object}}};
}

// Whether a map read as a nested map, or one inside it, has a key starting with "_": such an
// object may be a typed attachment, which only the resolver's road tells.
bool maps_mark_underscore(std::span<const std::uint8_t> object) {
  bool marked = false;
  each_member(object, [&](std::string_view key, std::span<const std::uint8_t> value) {
    if (marked) return;
    if (!key.empty() && key.front() == '_') marked = true;
    else if ((value.front() >> 5) == 5) marked = maps_mark_underscore(value);
  });
  return marked;
}

}  // namespace

std::optional<std::expected<std::pair<types::DocumentId, zql_shared::InsertFields>, InvalidInsertASTError>>
borrow_insert_bytes(const types::CheckedObject& object, zql_shared::CrdtMapRef definition, flags::FeatureFlags flags) {
  const bool objects_as_maps = flags.lenient_types() && flags.object_default_map();
  // Only an object with a "_" key below its top can have a nested map that marks one.
  const bool marks = objects_as_maps && object.marked_below;
  const bool defined = definition.has_definition();
  for (const types::CheckedMember& m : object.members) {
    if (m.key == "_id") continue;
    if (defined && definition.lookup(m.key)) return std::nullopt;
    if (marks && (*m.value >> 5) == 5 &&
        maps_mark_underscore(std::span<const std::uint8_t>(m.value, static_cast<std::size_t>(m.end - m.value)))) {
      return std::nullopt;
    }
  }
  using Borrowed = std::expected<std::pair<types::DocumentId, zql_shared::InsertFields>, InvalidInsertASTError>;
  auto id = id_named(object.id);
  if (!id) return Borrowed(std::unexpect, std::move(id.error()));
  return Borrowed(std::in_place, id->has_value() ? std::move(**id) : types::DocumentId(),
                  zql_shared::InsertFields::of_bytes(object, objects_as_maps));
}

namespace {

ResolverError invalid_insert(std::string text, InvalidInsertASTError reason) {
  return ResolverError::InvalidInsert{std::move(text), std::move(reason)};
}

// A document expression evaluated once, with no document to read.
std::expected<Value, InvalidInsertASTError> evaluate_document(const zql_shared::CompiledExpr& compiled) {
  static const zql_shared::BlankEvalDocument kBlank;
  zql_shared::EvalVisitor<zql_shared::EvalError> visitor(kBlank);
  if (auto r = visitor.visit(compiled.expr()); !r) {
    if (r.error().kind() == zql_shared::EvalErrorKind::InternalNoDocument) {
      return std::unexpected(InvalidInsertASTError::NotALiteral{});
    }
    return std::unexpected(InvalidInsertASTError::UnresolvableExpression{std::move(r.error())});
  }
  auto value = visitor.pop();
  if (value.is_missing()) return std::unexpected(InvalidInsertASTError::NotALiteral{});
  return std::move(*value.get());
}

// The value of a document expression: a literal's own, taken over; anything else evaluated.
std::expected<Value, InvalidInsertASTError> document_value(zql_shared::CompiledExpr compiled) {
  if (!compiled.expr().get_if<zql_shared::ScalarExpr::Literal>()) return evaluate_document(compiled);
  zql_shared::ScalarExpr expr = std::move(compiled).into_expr();
  return std::move(std::get<zql_shared::ScalarExpr::Literal>(expr.node()).value);
}

// The name a document expression gives when it is just a named parameter; none for anything else.
const std::string* placeholder_name(const ast::Expr& expr) {
  const auto* literal = std::get_if<ast::Value>(&expr.node);
  if (literal == nullptr) return nullptr;
  const auto* placeholder = std::get_if<ast::Value::Placeholder>(&literal->node);
  if (placeholder == nullptr) return nullptr;
  return &placeholder->name.value;
}

// The argument a document expression names when it is just a named parameter that has one;
// none for anything else, which the converter resolves (and reports) as any expression.
const Value* named_argument(const ast::Expr& expr, const Parameters& parameters) {
  const std::string* name = placeholder_name(expr);
  if (name == nullptr) return nullptr;
  auto it = parameters.find(*name);
  if (it == parameters.end()) return nullptr;
  // The statement holds the argument's value, as a folded parameter.
  if (ParameterScope* scope = ParameterScope::current()) scope->fold();
  return &it->second;
}

// The arguments an INSERT may take its documents out of: those its caller gave up, when the
// statement reads them only as whole documents (no source query, no RETURNING, no document
// expression that could read an argument inside it), and only the ones it names once (an argument
// named twice is read again after its first reading).
class TakeableArguments {
 public:
  TakeableArguments(const ast::Insert& node, const Parameters& parameters) {
    if (node.select || node.returning) return;
    for (const auto& document : node.documents) {
      const auto* entry = std::get_if<ast::Document::Expr>(&document.node);
      const std::string* name = entry == nullptr ? nullptr : placeholder_name(entry->expr);
      if (name == nullptr) return;
    }
    arguments_ = ArgumentsGivenUp::of(parameters);
    if (arguments_ == nullptr) return;
    for (const auto& document : node.documents) {
      ++named_[*placeholder_name(std::get<ast::Document::Expr>(document.node).expr)];
    }
  }

  // The argument named `name`, to take its documents out of; none when it may not be taken. (The
  // names are the statement's own, which outlive this.)
  Value* take(std::string_view name) const {
    if (arguments_ == nullptr) return nullptr;
    if (auto n = named_.find(name); n == named_.end() || n->second != 1) return nullptr;
    auto it = arguments_->find(name);
    return it == arguments_->end() ? nullptr : &it->second;
  }

 private:
  Parameters* arguments_ = nullptr;
  std::unordered_map<std::string_view, std::size_t> named_;
};

}  // namespace

std::expected<Insert, ResolverError> resolve_insert(ast::Insert node, const Parameters& parameters,
                                                    flags::FeatureFlags flags) {
  const bool legacy = legacy_dml(flags, node.directives);
  if (legacy && node.select) return std::unexpected(ResolverError::unsupported("INSERT-SELECT with legacy DML"));
  if (legacy && node.returning) return std::unexpected(ResolverError::unsupported("RETURNING clause with legacy DML"));

  TakeableArguments takeable(node, parameters);
  // Documents held as bytes are taken so only from an argument whose documents the statement
  // takes whole; any other is decoded before anything reads it.
  ArgumentDocuments* held = ArgumentsGivenUp::documents_of(parameters);
  if (held != nullptr) {
    std::vector<std::string> decoded;
    for (const auto& argument : held->arguments()) {
      if (legacy || takeable.take(argument.name) == nullptr) decoded.push_back(argument.name);
    }
    for (const auto& name : decoded) held->decode_into(*ArgumentsGivenUp::of(parameters), name);
  }
  const auto rule =
      flags.lenient_types() ? zql_shared::OnUnknownType::LatestVariant : zql_shared::OnUnknownType::Register;
  auto collection = collection::try_from_ast(std::move(node.collection), rule, parameters);
  if (!collection) return std::unexpected(std::move(collection.error()));
  if (collection->datasource != "default") {
    return std::unexpected(ResolverError::DatasourceDisallowed{collection->datasource});
  }

  const zql_shared::CrdtTypeDef definition = collection::to_type_def(collection->def);
  std::map<types::DocumentId, InsertPayload> documents;
  // Documents mostly come in id order: each is tried at the end first, where it goes without a
  // search from the root (any other goes where a search puts it).
  const auto add = [&](ResolvedEntry entry) -> std::expected<void, ResolverError> {
    const std::size_t before = documents.size();
    auto it = documents.try_emplace(documents.end(), std::move(entry.first), std::move(entry.second));
    if (documents.size() == before) return std::unexpected(ResolverError::DuplicateDocumentId{it->first.to_string()});
    return {};
  };
  // The documents of one value: an array's elements, or the value itself. Taken over from an
  // owned value, copied once out of an argument kept.
  const auto add_documents = [&](auto& value, const std::string& text) -> std::expected<void, ResolverError> {
    const auto entry_of_value = [&](auto& v) {
      if constexpr (std::is_const_v<std::remove_reference_t<decltype(v)>>) {
        return resolve_insert_entry(v, zql_shared::CrdtMapRef(definition), flags, legacy);
      } else {
        return resolve_insert_entry(std::move(v), zql_shared::CrdtMapRef(definition), flags, legacy);
      }
    };
    if (auto* elements = value.if_array()) {
      if (elements->empty()) {
        return std::unexpected(
            invalid_insert(text, InvalidInsertASTError::InvalidLiteral{"Evaluates to an empty array"}));
      }
      for (std::size_t i = 0; i < elements->size(); ++i) {
        auto resolved = entry_of_value((*elements)[i]);
        if (!resolved) {
          return std::unexpected(invalid_insert(text + "[" + std::to_string(i) + "]", std::move(resolved.error())));
        }
        if (auto r = add(std::move(*resolved)); !r) return std::unexpected(std::move(r.error()));
      }
      return {};
    }
    auto resolved = entry_of_value(value);
    if (!resolved) return std::unexpected(invalid_insert(text, std::move(resolved.error())));
    return add(std::move(*resolved));
  };
  std::shared_ptr<const std::vector<std::uint8_t>> document_bytes;
  for (auto& document : node.documents) {
    const auto* entry = std::get_if<ast::Document::Expr>(&document.node);
    if (entry == nullptr) return std::unexpected(ResolverError::unsupported("Insert with mutators"));
    const std::string text = ast::to_string(entry->expr);
    // A named argument is read where it is: made a literal and evaluated, its documents would
    // be copied twice more before they are taken apart. One its caller gave up, and read by
    // nothing else here, gives its documents over.
    if (const Value* argument = named_argument(entry->expr, parameters)) {
      const std::string& name = *placeholder_name(entry->expr);
      if (const ArgumentDocuments::Argument* bytes = held != nullptr ? held->find(name) : nullptr) {
        // An array of objects, each written from its bytes.
        for (std::size_t i = 0; i < bytes->documents.size(); ++i) {
          auto resolved = entry_of_bytes(bytes->documents[i]);
          if (!resolved) {
            return std::unexpected(invalid_insert(text + "[" + std::to_string(i) + "]", std::move(resolved.error())));
          }
          if (auto r = add(std::move(*resolved)); !r) return std::unexpected(std::move(r.error()));
        }
        document_bytes = held->owner();
        continue;
      }
      Value* taken = takeable.take(name);
      auto r = taken != nullptr ? add_documents(*taken, text) : add_documents(*argument, text);
      if (!r) return std::unexpected(std::move(r.error()));
      continue;
    }
    auto compiled = resolver::convert(entry->expr, parameters, {}, rule);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    auto value = document_value(std::move(*compiled));
    if (!value) return std::unexpected(invalid_insert(text, std::move(value.error())));
    if (auto r = add_documents(*value, text); !r) return std::unexpected(std::move(r.error()));
  }

  std::optional<select::Select> source;
  if (node.select) {
    auto resolved = select::resolve_select("", std::move(**node.select), parameters, flags.bits());
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    source = std::move(*resolved);
  }

  auto returning = resolve_returning(std::move(node.returning), parameters, *collection, flags.lenient_types());
  if (!returning) return std::unexpected(std::move(returning.error()));

  ConflictStrategy strategy = ConflictStrategy::Fail;
  if (node.initial) {
    strategy = ConflictStrategy::InsertInitialIfAbsent;
  } else if (node.conflict_strategy) {
    switch (*node.conflict_strategy) {
      case ast::ConflictStrategy::DoNothing: strategy = ConflictStrategy::InsertIfAbsent; break;
      case ast::ConflictStrategy::DoUpdate: strategy = ConflictStrategy::UpdateAll; break;
      case ast::ConflictStrategy::DoUpdateLocalDiff: strategy = ConflictStrategy::UpdateDifferent; break;
      case ast::ConflictStrategy::Fail: strategy = ConflictStrategy::Fail; break;
    }
  }

  return Insert{std::move(*collection),       std::move(source),     std::move(documents), strategy,
                std::move(node.directives), std::move(*returning), std::move(document_bytes)};
}

}  // namespace zelto::zql::resolver::modification
