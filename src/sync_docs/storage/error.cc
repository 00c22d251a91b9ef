/*
 * Builds storage errors as a chain of links, outermost first, that the factories never leave
 * empty, and renders that chain as a single line or as a multi-line debug text.
 */
#include "sync_docs/storage/error.h"

namespace zelto::sync_docs::storage {

StorageError StorageError::msg(std::string text) {
  return StorageError(metadata::ErrorChain{metadata::ErrorLink{std::move(text), std::nullopt}});
}

StorageError StorageError::backend(store_backend::BackendError error) {
  // Taken before `error` is moved into the link below.
  std::string text = error.message();
  return StorageError(metadata::ErrorChain{metadata::ErrorLink{std::move(text), std::move(error)}});
}

StorageError StorageError::from_chain(metadata::ErrorChain chain) {
  // message() and debug() call front(), which is undefined on an empty chain, so a placeholder
  // link keeps them valid.
  if (chain.empty()) chain.push_back(metadata::ErrorLink{"unknown error", std::nullopt});
  return StorageError(std::move(chain));
}

StorageError StorageError::caused_by(StorageError cause) && {
  for (auto& link : cause.chain_) chain_.push_back(std::move(link));
  return std::move(*this);
}

std::string StorageError::chain_text() const {
  std::string out;
  for (const auto& link : chain_) {
    if (!out.empty()) out += ": ";
    out += link.message;
  }
  return out;
}

std::string StorageError::debug() const {
  std::string out = chain_.front().message;
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  for (std::size_t i = 1; i < chain_.size(); ++i) out += "\n    " + chain_[i].message;
  return out;
}

}  // namespace zelto::sync_docs::storage
