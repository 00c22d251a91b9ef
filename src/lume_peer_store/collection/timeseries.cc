/*
 * Turns a series name and a document into an event bound to one prefixed collection: from_document
 * lets construct_name check and prefix the name first, and insert later writes only the document,
 * into whichever collection the caller passes.
 */
#include "lume_peer_store/collection/timeseries.h"

namespace zelto::lume_peer_store::timeseries {

using store::error::TsError;

std::expected<std::string, TsError> TimeseriesEvent::construct_name(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos || name.starts_with(kTimeseriesPrefix) ||
      name.starts_with("__")) {
    return std::unexpected(TsError::invalid_input(std::string(name)));
  }
  return std::string(kTimeseriesPrefix) + std::string(name);
}

std::expected<TimeseriesEvent, TsError> TimeseriesEvent::from_document(std::string_view name, Document document) {
  auto collection = construct_name(name);
  if (!collection) return std::unexpected(std::move(collection.error()));
  return TimeseriesEvent(std::move(*collection), std::move(document));
}

// The event is taken by value, so the coroutine owns its document; collection and txn are
// references and must outlive the task.
runtime::Task<store::error::Result<types::DocumentId>> TimeseriesEvent::insert(TimeseriesEvent event,
                                                                             const collection::Collection& collection,
                                                                             transaction::WriteTransaction& txn) {
  co_return co_await collection.insert(txn, std::move(event).into_document());
}

}  // namespace zelto::lume_peer_store::timeseries
