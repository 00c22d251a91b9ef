#pragma once
// What the hook files share: the log target and the conversions of lower-level failures.
#include <string>
#include <string_view>

#include "sync_docs/error/error.h"
#include "sync_docs/metadata/records/id_subscriptions.h"
#include "sync_docs/record/record.h"

namespace zelto::sync_docs::update::record_protocol_detail {

inline constexpr std::string_view kRecordProtocolTarget = "zelto::sync_docs::update::record_protocol";

// "collection/document" as the hooks' messages name a document.
std::string doc_display(std::string_view collection, const record::DocIdRef& id);

inline error::Error from_filtered(metadata::FilteredIdsError e) {
  if (auto* m = e.metadata()) return error::Error::from(*m);
  return error::DisableRequired(error::DisableRequired::IdFilterCapacityExceeded{error::wrap(*e.capacity_exceeded())});
}

}  // namespace zelto::sync_docs::update::record_protocol_detail
