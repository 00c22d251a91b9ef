// Timeseries: a named series of events, each event one document of the collection "$TS_" + the
// series name. Names that are empty, hold a 0x00 byte, or begin with "$TS_" or "__" are refused
// (the last two would name a series of a series, or an internal collection).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "lume_peer_store/collection/collection.h"
#include "runtime/task.h"
#include "store/document.h"
#include "store/error.h"

namespace zelto::lume_peer_store::timeseries {

inline constexpr std::string_view kTimeseriesPrefix = "$TS_";

class TimeseriesEvent {
 public:
  using Document = store::document::Document;

  // "$TS_" followed by the name, byte for byte; InvalidInput holding the name when refused.
  static std::expected<std::string, store::error::TsError> construct_name(std::string_view name);
  // The event of the series `name`; a refused name releases the document.
  static std::expected<TimeseriesEvent, store::error::TsError> from_document(std::string_view name, Document document);

  const std::string& collection_name() const noexcept { return name_; }
  const Document& document() const noexcept { return document_; }
  Document into_document() && { return std::move(document_); }

  // Inserts the event's document into `collection` (the series' collection) in the transaction:
  // the document's id, or the collection's error.
  static runtime::Task<store::error::Result<types::DocumentId>> insert(TimeseriesEvent event,
                                                                     const collection::Collection& collection,
                                                                     transaction::WriteTransaction& txn);

 private:
  TimeseriesEvent(std::string name, Document document) : name_(std::move(name)), document_(std::move(document)) {}
  std::string name_;
  Document document_;
};

}  // namespace zelto::lume_peer_store::timeseries
