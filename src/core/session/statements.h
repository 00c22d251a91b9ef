// Running one ZQL statement on the instance's store: its text and arguments in, the engine's
// response out. The engine does the statement's work; this supplies the store, a store access
// for the statement alone (inside the host's transaction when there is one) and the statement's
// request type. The request limiter is not applied: the host's statements never wait for a permit.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/session/error.h"
#include "core/session/parts.h"
#include "core/store_access/core_access.h"
#include "crdt/document/version.h"
#include "runtime/task.h"
#include "zql/request/execute_response.h"
#include "core/session/argument_documents.h"

namespace zelto::core::session {

using Response = zql::request::ExecuteResponse;

// What the store is borrowed for while a statement runs; named in the refusal after close.
inline constexpr std::string_view kExecuteAction = "execute ZQL statement";

// Copies share the parts and the value of "zql_enable_filter_pushdown" the statements last ran with.
class Statements {
 public:
  explicit Statements(std::shared_ptr<const Parts> parts);

  // One statement. `transaction` is the host's transaction it runs in, which the statement
  // neither commits nor rolls back; without one the statement opens and finishes its own. With
  // `rows_read_as_cbor` the caller reads each row of the response only through its CBOR
  // (value::Item::serialize_value_nesting), and a row may come as those bytes alone.
  // `documents` are those of the arguments held as their bytes (zql::resolver::ArgumentDocuments).
  runtime::Task<std::expected<Response, Error>> execute(
      std::string text, std::optional<Arguments> arguments,
      std::optional<store_access::TransactionRef> transaction = std::nullopt, bool rows_read_as_cbor = false,
      ArgumentDocuments documents = {}) const;

  // The store's target CRDT version: the one the store keeps once known, else read in a read
  // transaction of its own.
  static runtime::Task<std::expected<crdt::CRDTVersion, Error>> target_crdt_version(Store store);

  // The store access for one statement. A change of "zql_enable_filter_pushdown" since the
  // session's previous statement makes every cached plan stale first.
  std::shared_ptr<store_access::CoreAccess> access(Store store, crdt::CRDTVersion target_crdt_version,
                                                   std::optional<store_access::TransactionRef> transaction,
                                                   bool rows_read_as_cbor = false) const;

 private:
  // target_crdt_version with its failure boxed: a statement's frame then keeps room for a
  // pointer, not for an error, across the wait that only a store's first statement makes.
  static runtime::Task<std::expected<crdt::CRDTVersion, std::unique_ptr<Error>>> boxed_target_crdt_version(
      Store store);

  // The parameters every statement reads, subscribed to once at the first statement (resolving
  // them through every layer cost allocations and lookups on each): "zql_enable_filter_pushdown"
  // with the value the previous statement ran with, and those of the engine's feature flags.
  struct Subscriptions;
  std::shared_ptr<const Parts> parts_;
  std::shared_ptr<Subscriptions> subscriptions_;
};

}  // namespace zelto::core::session
