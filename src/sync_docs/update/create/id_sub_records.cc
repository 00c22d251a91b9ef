#include "sync_docs/update/create/id_sub_records.h"

#include <optional>
#include <utility>

#include "sync_docs/error/dyn.h"
#include "sync_docs/record/record.h"

namespace zelto::sync_docs::update {

using record::UpdateFlavor;

namespace {

runtime::Task<error::Result<void>> through_hook(record::Record record, const WriteHookContext& tx) {
  auto written = co_await on_update_tx(std::move(record), tx);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return error::Result<void>();
}

// Whether the stored entry of the document holds a local id subscription.
runtime::Task<error::Result<bool>> holds_local_id_sub(metadata::Transaction& txn, std::string_view collection,
                                                      const types::DocumentId& document) {
  const auto& meta = txn.documents_meta();
  if (!meta) co_return false;
  auto path = metadata::id_sub_path(collection, document);
  auto word = co_await meta->get_vesk<std::uint16_t>(txn.backend(), store_backend::Path(path));
  if (!word) co_return std::unexpected(error::Error::from(std::move(word.error())));
  co_return word->has_value() && metadata::party_byte(**word, metadata::Party::Local) != 0;
}

bool is_everything(const store::subscription::types::StoreQuerySet& local) { return local.everything() != nullptr; }

}  // namespace

bool writes_id_sub_additions(const ScanFlavor& flavor) noexcept {
  switch (flavor.flavor) {
    case UpdateFlavor::DiffSync:
    case UpdateFlavor::SummaryResponse:
      return true;
    case UpdateFlavor::SessionSync:
      return flavor.session_sync_mode == 0;
    case UpdateFlavor::LegacyEpochReset:
    case UpdateFlavor::SummaryRequests:
    case UpdateFlavor::NoDiffs:
      return false;
  }
  return false;
}

bool writes_id_sub_removals(const ScanFlavor& flavor) noexcept {
  switch (flavor.flavor) {
    case UpdateFlavor::DiffSync:
    case UpdateFlavor::SummaryResponse:
    case UpdateFlavor::SessionSync:
      return true;
    case UpdateFlavor::LegacyEpochReset:
    case UpdateFlavor::SummaryRequests:
    case UpdateFlavor::NoDiffs:
      return false;
  }
  return false;
}

error::Error to_error(metadata::FilteredIdsError e) {
  if (const auto* full = e.capacity_exceeded()) {
    return error::DisableRequired(error::DisableRequired::IdFilterCapacityExceeded{error::dyn_error(full->message())});
  }
  return error::Error::from(*e.metadata());
}

runtime::Task<error::Result<CandidateIdSubs>> find_candidate_obsolete_local_id_subs(
    metadata::Transaction& txn, std::span<const std::string_view> collections) {
  CandidateIdSubs out;
  for (std::string_view collection : collections) {
    auto entries = co_await metadata::get_all_id_subscriptions(txn, collection);
    if (!entries) co_return std::unexpected(error::Error::from(std::move(entries.error())));
    for (auto& [id, word] : *entries) {
      if (metadata::party_byte(word, metadata::Party::Local) == 0) continue;
      out.emplace(std::string(collection), std::move(id));
    }
  }
  co_return out;
}

runtime::Task<error::Result<void>> write_remove_id_sub_record(const WriteHookContext& tx, std::string_view collection,
                                                              const types::DocumentId& document) {
  co_return co_await through_hook(
      record::RemoveSubscriptionIdRecord{record::CollName(collection), record::DocIdRef::borrowed(document),
                                         kDefaultIdSubPriority},
      tx);
}

runtime::Task<error::Result<bool>> write_id_sub_change_records(const ScanFlavor& flavor, const WriteHookContext& tx,
                                                               const store::subscription::types::StoreQuerySet& local,
                                                               std::string_view collection,
                                                               const types::DocumentId& document,
                                                               std::uint8_t match_flags) {
  if (is_everything(local)) co_return false;
  const bool matches = (match_flags & scan_match::kLocalQuery) != 0;
  bool subscribed = false;
  // The filter only narrows the reads down; the stored entry decides.
  if (match_flags & scan_match::kLocalIdSubFilterHit) {
    auto held = co_await holds_local_id_sub(tx.txn, collection, document);
    if (!held) co_return std::unexpected(std::move(held.error()));
    subscribed = *held;
  }
  if (matches && !subscribed) {
    if (writes_id_sub_additions(flavor)) {
      auto w = co_await through_hook(record::AddSubscriptionIdRecord{record::CollName(collection),
                                                                     record::DocIdRef::borrowed(document),
                                                                     kDefaultIdSubPriority},
                                     tx);
      if (!w) co_return std::unexpected(std::move(w.error()));
    }
    co_return true;
  }
  if (!matches && subscribed && writes_id_sub_removals(flavor)) {
    auto w = co_await write_remove_id_sub_record(tx, collection, document);
    if (!w) co_return std::unexpected(std::move(w.error()));
  }
  co_return false;
}

}  // namespace zelto::sync_docs::update
