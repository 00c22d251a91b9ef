// A resolved INSERT, and the RETURNING projection that the modifying statements share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "types/ids/document_id.h"
#include "types/value/value.h"
#include "types/value/value_cbor_prefix.h"
#include "zql/resolver/records/collection.h"
#include "zql/resolver/records/modification.h"
#include "zql/resolver/records/select.h"
#include "zql_shared/mutators.h"
#include "zql_shared/scalar_expr/aggregate.h"

namespace zelto::zql::resolver::modification {

// The RETURNING projection and the aggregates it uses.
using Returning = std::pair<std::optional<std::vector<select::Binding>>, std::optional<zql_shared::AggregateSet>>;

// "Fail", "UpdateAll", ...
std::string_view conflict_strategy_name(ConflictStrategy s) noexcept;

// The content of one inserted document.
struct InsertPayload {
  // The CBOR bytes of an object a host handed over, read where they lie (ArgumentDocuments), in
  // the bytes its Insert holds.
  struct Bytes {
    types::CheckedObject object;
    friend bool operator==(const Bytes& a, const Bytes& b) noexcept {
      return std::ranges::equal(a.object.bytes, b.object.bytes);
    }
  };
  using Node = std::variant<types::Value, zql_shared::MapMutators, Bytes>;
  Node node;

  // The map of a mutators payload; nothing for a whole-value payload.
  std::optional<zql_shared::MapMutators> into_mutators() &&;

  std::string debug() const;
  friend bool operator==(const InsertPayload&, const InsertPayload&) = default;
};

struct Insert {
  collection::Collection collection;
  std::optional<select::Select> select;
  std::map<types::DocumentId, InsertPayload> documents;
  ConflictStrategy conflict_strategy = ConflictStrategy::Fail;
  std::optional<types::Value> directives;
  Returning returning;
  // What documents held as bytes are parts of.
  std::shared_ptr<const std::vector<std::uint8_t>> document_bytes;

  std::string debug() const;
};

// Debug text of a RETURNING pair.
std::string returning_debug(const Returning& r);

}  // namespace zelto::zql::resolver::modification
