// What a host's interface hands the live-query store and reads back, so that the C functions only
// marshal: the query description of a host's SELECT or older-language query, and the rows or the
// documents of a delivered event.
//
//   auto observed = zql_observer_query(text, statement);   // statement: a parsed SELECT
//   store.register_live_query_impl(id, observed.query, ...);
//   ... in the event handler: auto rows = event_rows(event, observed.rule);
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/live_query/live_query.h"
#include "lume_peer_store/live_query/results.h"
#include "ql/expression.h"
#include "ql_compat/compat.h"
#include "types/value/value.h"
#include "zql/value/item.h"
#include "zql_shared/crdt_type_def.h"

namespace zelto::zql::resolver {
struct Statement;
}

namespace zelto::core::live_query {

// A documents event of an older live query as the host gets it.
using InitialEvent = lume_peer_store::live_query::InitialEvent;
using UpdateEvent = lume_peer_store::live_query::UpdateEvent;
using DocumentsEvent = lume_peer_store::live_query::Event;
using SharedDocuments = lume_peer_store::live_query::SharedDocuments;
using DocumentEntry = lume_peer_store::live_query::DocumentEntry;

// A host's SELECT as the store observes it, and how the fields of no declared type of the
// observed collection are shown (as statements show them).
struct ZqlObserverQuery {
  QueryDescription query;
  zql_shared::OnUnknownType rule = zql_shared::OnUnknownType::Register;
};
// `statement` is a parsed SELECT; `text` is the host's text of it.
ZqlObserverQuery zql_observer_query(std::string text, const zql::resolver::Statement& statement);

// An older-language query over `collection` (`text` as the host wrote it), compiled with its terms,
// limit and offset.
QueryDescription older_language_query(std::string collection, std::string text,
                                      ql_compat::CompiledQuery<ql::Expression> compiled);

// One row of an observer's event: a document as the object a statement shows, or a result row.
using EventRow = std::variant<types::Value::Object, zql::value::Item>;
// The rows of an event of the store's live query, its documents shown under `rule`; none for an
// event of another kind.
std::optional<std::vector<EventRow>> event_rows(const LiveQueryEvent& event, zql_shared::OnUnknownType rule);

// The object a statement shows for one document of an event, under the event's declared types
// and `rule`: one element of `event_rows`.
types::Value::Object document_row(const lume_peer_store::live_query::DocumentEntry& entry,
                                  const lume_peer_store::live_query::SharedTypeDef& definition,
                                  zql_shared::OnUnknownType rule);

// The event of the store's live query with its declared types; null for an event of another kind.
const lume_peer_store::live_query::DeliveredEvent* delivered_event(const LiveQueryEvent& event);

// The documents event of the store's live query; null for an event of another kind.
const DocumentsEvent* documents_event(const LiveQueryEvent& event);

}  // namespace zelto::core::live_query
