/*
 * Pulls items one at a time from a source that the stream owns. Both collectors loop over the same
 * poll, and filtering wraps the stream as the source of a new one, so filters can nest. No item is
 * requested until someone polls.
 */
#include "lume_peer_store/tables/document_stream.h"

namespace zelto::lume_peer_store {

runtime::Task<std::optional<DocumentStream::Item>> DocumentStream::next() {
  if (!source_) co_return std::nullopt;
  auto item = co_await source_->next();
  // Dropping the source at the end makes later polls answer std::nullopt without calling it again.
  if (!item) source_.reset();
  co_return item;
}

runtime::Task<std::vector<DocumentStream::Item>> DocumentStream::collect_items() {
  std::vector<Item> items;
  while (auto item = co_await next()) items.push_back(std::move(*item));
  co_return items;
}

runtime::Task<std::expected<std::vector<DocumentStream::Document>, DocumentStream::Error>> DocumentStream::collect() {
  std::vector<Document> documents;
  while (auto item = co_await next()) {
    // An error leaves the source in place, so the stream can still be polled for the items after
    // it.
    if (!*item) co_return std::unexpected(std::move(item->error()));
    documents.push_back(std::move(**item));
  }
  co_return documents;
}

namespace {

class FilterSource final : public DocumentStream::Source {
 public:
  FilterSource(DocumentStream inner, std::function<bool(const DocumentStream::Document&)> keep)
      : inner_(std::move(inner)), keep_(std::move(keep)) {}

  runtime::Task<std::optional<DocumentStream::Item>> next() override {
    while (auto item = co_await inner_.next()) {
      if (!*item || keep_(**item)) co_return item;
    }
    co_return std::nullopt;
  }

 private:
  DocumentStream inner_;
  std::function<bool(const DocumentStream::Document&)> keep_;
};

}  // namespace

DocumentStream DocumentStream::filter(std::function<bool(const Document&)> keep) && {
  return DocumentStream(std::make_unique<FilterSource>(std::move(*this), std::move(keep)));
}

}  // namespace zelto::lume_peer_store
