#pragma once
// The template half of hooks.h: the assumed-epoch check reads the epoch in whichever store
// transaction the document-store side holds.
#include <fmt/format.h>

#include "logging/log.h"

namespace zelto::sync_docs::update {

template <class Store, class Txn>
runtime::Task<error::Result<void>> on_integrate_to_store(const AssumedEpochInfo& info, const Store& store, Txn& txn) {
  ZLOG_TRACE("zelto::sync_docs::update::record_protocol", fmt::format("assumed local epoch {}", info.epoch));
  auto epoch = co_await store.epoch(txn);
  if (!epoch) co_return std::unexpected(error::Error::from(std::move(epoch.error())));
  co_return check_assumed_epoch(info, *epoch);
}

}  // namespace zelto::sync_docs::update
