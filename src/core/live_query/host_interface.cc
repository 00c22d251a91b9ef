/*
 * Builds the query descriptions a host registers and turns the events that come back into rows. On
 * the way in, the parsed or compiled query is put into shared constant objects. On the way out,
 * the type-erased event is cast to the store's DeliveredEvent, and any other content yields an
 * empty optional or null. No state is kept here, so the caller must hold on to the rule from
 * zql_observer_query and pass it to event_rows.
 */
#include "core/live_query/host_interface.h"

#include <memory>
#include <utility>

#include "logging/panic.h"
#include "lume_peer_store/live_query/live_query.h"
#include "lume_peer_store/query/ql_query.h"
#include "ql/expression.h"
#include "ql_compat/compat.h"
#include "zql/resolver/records/collection.h"
#include "zql/resolver/records/select.h"
#include "zql/resolver/records/statement.h"

namespace zelto::core::live_query {

namespace lpq = ::zelto::lume_peer_store::live_query;

ZqlObserverQuery zql_observer_query(std::string text, const zql::resolver::Statement& statement) {
  const auto* parsed = statement.as_select();
  // Callers must check the statement's kind beforehand: anything but a SELECT panics and gives no
  // error to handle.
  if (parsed == nullptr) zelto::panic("an observer's statement to be a SELECT");
  // The SELECT is copied, so the description does not depend on the caller's statement staying
  // alive.
  auto select = std::make_shared<const zql::resolver::select::Select>(*parsed);
  ZqlObserverQuery out;
  // The first FROM entry alone sets the rule; with no entry, or one that is not a collection, the
  // default Register stays.
  if (!select->from.empty()) {
    if (const auto* collection = select->from.front().from.collection()) out.rule = collection->on_unknown_field_type;
  }
  out.query = ZqlSelectQuery{std::move(text), std::move(select)};
  return out;
}

QueryDescription older_language_query(std::string collection, std::string text,
                                      ql_compat::CompiledQuery<ql::Expression> compiled) {
  // The collection name is copied here because the return below moves it into the description.
  auto query = std::make_shared<const lume_peer_store::query::QlQuery>(lume_peer_store::query::QlQuery{
      collection, std::move(compiled.filter),
      std::vector<ql::sorting::OrderByTerm>(compiled.order_by.begin(), compiled.order_by.end()), compiled.limit,
      compiled.offset});
  auto kind = std::make_shared<const lpq::QlQuery>(lpq::QlQuery{std::move(query), nullptr, 0});
  return OlderLanguageQuery{std::move(collection), std::move(text), std::move(kind)};
}

std::optional<std::vector<EventRow>> event_rows(const LiveQueryEvent& event, zql_shared::OnUnknownType rule) {
  const auto* delivered = std::any_cast<lpq::DeliveredEvent>(&event);
  // No value means a foreign event; a store event without rows gives an empty vector instead.
  if (delivered == nullptr) return std::nullopt;
  std::vector<EventRow> out;
  auto add_documents = [&](const lpq::SharedDocuments& documents) {
    // A documents event may carry a null list, which adds no rows.
    if (!documents) return;
    out.reserve(documents->size());
    for (const auto& entry : *documents) out.emplace_back(document_row(entry, delivered->definition, rule));
  };
  if (const auto* initial = std::get_if<lpq::InitialEvent>(&delivered->event)) {
    add_documents(initial->documents);
  } else if (const auto* update = std::get_if<lpq::UpdateEvent>(&delivered->event)) {
    add_documents(update->documents);
  } else if (const auto* rows = std::get_if<lpq::QueryResultEvent>(&delivered->event)) {
    if (rows->items) {
      out.reserve(rows->items->size());
      // Result rows are copied unchanged; the rule and the declared types apply to documents
      // alone.
      for (const auto& row : *rows->items) out.emplace_back(row);
    }
  }
  return out;
}

types::Value::Object document_row(const lpq::DocumentEntry& entry, const lpq::SharedTypeDef& definition,
                                  zql_shared::OnUnknownType rule) {
  const zql::value::ScanItem::Document document{*entry.id, *entry.document, definition, rule};
  return zql::value::document_value_object(document);
}

const lpq::DeliveredEvent* delivered_event(const LiveQueryEvent& event) {
  // The pointer form of any_cast returns null on another type where the reference form would
  // throw. The result points into event and is valid no longer than it.
  return std::any_cast<lpq::DeliveredEvent>(&event);
}

const DocumentsEvent* documents_event(const LiveQueryEvent& event) {
  const auto* delivered = std::any_cast<lpq::DeliveredEvent>(&event);
  // This too points inside event, so it must not be kept after the event is gone.
  return delivered == nullptr ? nullptr : &delivered->event;
}

}  // namespace zelto::core::live_query
