#include "blob_storage/config.h"

namespace zelto::blob_storage {

std::string DynStorageChoice::debug() const {
  if (std::holds_alternative<Fs>(choice)) return "Fs";
  if (std::holds_alternative<Tiered>(choice)) return "Tiered";
  return "Encrypted([REDACTED])";
}

BlobStoreConfig BlobStoreConfig::dyn_storage_choice(DynStorageChoice choice) && {
  // The old choice is destroyed here, which wipes its passphrase.
  storage_choice.reset();
  storage_choice.emplace(std::move(choice));
  return std::move(*this);
}

}  // namespace zelto::blob_storage
