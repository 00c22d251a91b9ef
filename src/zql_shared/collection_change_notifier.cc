#include "zql_shared/collection_change_notifier.h"

#include "logging/panic.h"

namespace zelto::zql_shared {

std::optional<std::uint64_t> CollectionChangeInfo::revision_of(std::string_view collection) const {
  auto it = revisions_->find(collection);
  if (it == revisions_->end()) return std::nullopt;
  return it->second;
}

void CollectionChangeInfo::record_change(std::string collection) {
  if (revision_ == UINT64_MAX) zelto::panic("collection change revision has remaining capacity");
  ++revision_;
  // Only the channel's writer changes the map, under the write lock; a reader that still holds
  // it gets to keep its snapshot. With no other holder nobody can take one meanwhile (that
  // needs the read lock), so the count cannot grow under us.
  if (revisions_.use_count() != 1) revisions_ = std::make_shared<Revisions>(*revisions_);
  (*revisions_)[std::move(collection)] = revision_;
}

namespace {
runtime::watch::Sender<CollectionChangeInfo> make_sender() {
  // The receiver made with the channel is dropped: a new notifier has none.
  auto [tx, rx] = runtime::watch::channel<CollectionChangeInfo>(CollectionChangeInfo{});
  return std::move(tx);
}
}  // namespace

CollectionChangeNotifier::CollectionChangeNotifier() : sender_(make_sender()) {}

void CollectionChangeNotifier::notify(std::string collection) const {
  sender_.send_modify([&](CollectionChangeInfo& info) { info.record_change(std::move(collection)); });
}

runtime::Task<shutdown::Residue> CollectionChangeNotifier::shutdown() const { co_return shutdown::Residue{}; }

}  // namespace zelto::zql_shared
