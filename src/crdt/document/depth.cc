/*
 * Measures how many levels of maps, objects and arrays a document nests, and turns a body past the
 * limit into an error. The walk exists twice, over decoded records and over archived ones read in
 * place; both must count alike, because the merge into an archive holds the stored side and the
 * diff side to one limit. In each, the CRDT walk descends through maps and passes register values
 * to the plain value walk.
 */
#include "crdt/document/depth.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "cbor/error.h"
#include "crdt/map/awrw_map.h"
#include "crdt/map/embedded_crdt.h"
#include "crdt/map/map_entry.h"
#include "tlv/packagers/errors.h"

namespace zelto::crdt::document {

// Walks the whole value without stopping at the limit, so check_depth can report the real depth.
// For [1, {"b": []}] the empty array gives 1, the object 2 and the outer array 3.
std::size_t value_depth(const types::Value& value) {
  std::size_t inner = 0;
  if (value.is_object()) {
    for (const auto& [key, member] : value.object_ref()) inner = std::max(inner, value_depth(member));
  } else if (value.is_array()) {
    for (const auto& element : value.array_ref()) inner = std::max(inner, value_depth(element));
  } else {
    return 0;
  }
  return inner + 1;
}

std::size_t embedded_depth(const EmbeddedCrdt& value) {
  switch (value.kind()) {
    case EmbeddedKind::Map: {
      std::size_t inner = 0;
      for (const auto& [key, entry] : value.if_map()->values) {
        // An entry without a value adds no level, so a map holding only such entries still counts
        // 1.
        if (const EmbeddedCrdt* v = entry.value_ptr()) inner = std::max(inner, embedded_depth(*v));
      }
      return inner + 1;
    }
    case EmbeddedKind::Register: return value_depth(value.if_register()->value);
    // The handle object and its metadata object.
    case EmbeddedKind::Attachment: return 2;
    case EmbeddedKind::Counter: return value_depth(value.if_counter()->typed_value());
    case EmbeddedKind::StCounter: return value_depth(value.if_stcounter()->typed_value());
    case EmbeddedKind::Set: return value_depth(value.if_set()->typed_value());
  }
  return 0;
}

std::size_t archived_value_depth(const types::ArchivedValue& value) {
  std::size_t inner = 0;
  if (value.kind() == types::ValueKind::Object) {
    for (std::uint32_t i = 0; i < value.size(); ++i) inner = std::max(inner, archived_value_depth(value.entry(i).value()));
  } else if (value.kind() == types::ValueKind::Array) {
    for (std::uint32_t i = 0; i < value.size(); ++i) inner = std::max(inner, archived_value_depth(value.element(i)));
  } else {
    return 0;
  }
  return inner + 1;
}

std::size_t archived_embedded_depth(const ArchivedEmbeddedCrdt& value) {
  switch (value.kind()) {
    case EmbeddedKind::Map: {
      const ArchivedAWRWMap m = *value.if_map();
      std::size_t inner = 0;
      for (std::uint32_t i = 0; i < m.size(); ++i) {
        if (auto v = m.entry(i).value_opt()) inner = std::max(inner, archived_embedded_depth(*v));
      }
      return inner + 1;
    }
    case EmbeddedKind::Register: return archived_value_depth(value.if_register()->value());
    case EmbeddedKind::Attachment: return 2;
    // The typed object around the number.
    case EmbeddedKind::Counter:
    case EmbeddedKind::StCounter: return 1;
    // Must match the typed value that embedded_depth measures: a set of scalars gives 0 + 2 = 2,
    // and one with {} as a member gives 1 + 2 = 3.
    case EmbeddedKind::Set: {
      // The typed object around the array of members.
      const ArchivedAWSet s = *value.if_set();
      std::size_t inner = 0;
      for (std::uint32_t i = 0; i < s.size(); ++i) inner = std::max(inner, archived_value_depth(s.member(i)));
      return inner + 2;
    }
  }
  return 0;
}

std::size_t body_depth(const v5::document::Document& doc) {
  const EmbeddedCrdt* body = doc.root.value_ptr();
  return body ? embedded_depth(*body) : 0;
}

std::expected<void, Error> check_depth(const v5::document::Document& doc) {
  const std::size_t depth = body_depth(doc);
  // The limit itself passes: 30 levels are accepted and 31 refused, while a document without a
  // body measures 0.
  if (depth <= kMaxDocumentDepth) return {};
  return std::unexpected(Error::serialization_error(tlv::packagers::errors::SerializationError::cbor(cbor::custom(
      fmt::format("the document nests {} levels of objects and arrays, more than the {} a stored document can hold",
                  depth, kMaxDocumentDepth)))));
}

}  // namespace zelto::crdt::document
