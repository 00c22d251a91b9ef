/*
 * Forwards each read to the source and drops the source at its first std::nullopt, after which
 * every call ends at once.
 */
#include "store/subscription/scan.h"

namespace zelto::store::subscription::scan {

runtime::Task<std::optional<ScanStream::Item>> ScanStream::next() {
  if (!source_) co_return std::nullopt;
  auto item = co_await source_->next();
  if (!item) source_.reset();
  co_return item;
}

}  // namespace zelto::store::subscription::scan
