// A host's explicit transaction across calls: the handle that names the session's transaction
// (core/session/transactions.h) and the transaction information map the host reads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/session/transactions.h"
#include "store/error.h"

namespace zelto::ffi {

class Zelto;

// What the host's handle and every operation in flight share. The instance is declared first so
// that it outlives the transaction, whose last share rolls an uncompleted transaction back on the
// instance's runtime.
struct TransactionShare {
  std::shared_ptr<Zelto> instance;
  std::shared_ptr<core::session::Transaction> transaction;
};

// The transaction information map: "hint" (when there is one), "is_read_only", "id".
std::vector<std::uint8_t> transaction_info_cbor(const std::optional<std::string>& hint, bool is_read_only,
                                                const store::error::Uuid& id);

}  // namespace zelto::ffi
