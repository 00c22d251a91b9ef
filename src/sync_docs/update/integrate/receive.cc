#include "sync_docs/update/integrate/receive.h"

#include "logging/panic.h"

namespace zelto::sync_docs::update {

metadata::Transaction& MaybeTransaction::get() {
  if (!txn_) zelto::panic("the receipt of an update holds no metadata transaction");
  return *txn_;
}

}  // namespace zelto::sync_docs::update
