#pragma once
// DocumentStream: the asynchronous result of a collection scan. Each item is a store document
// or a store error. Rows are fetched from the backend only as the stream is polled.
//
// Unlike the backend's row stream, an error item does not always end the stream: a scan that
// reports an undecodable row as an error item goes on with the next row. A backend failure is
// always the last item. The stream reads through its transaction and must be dropped before that
// transaction commits or rolls back.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/task.h"
#include "store/document.h"
#include "store/error.h"

namespace zelto::lume_peer_store {

class DocumentStream {
 public:
  using Document = store::document::Document;
  using Error = store::error::Error;
  using Item = std::expected<Document, Error>;

  // Producers of items. next() is awaited one call at a time; after it answers std::nullopt it is
  // not called again.
  class Source {
   public:
    virtual ~Source() = default;
    virtual runtime::Task<std::optional<Item>> next() = 0;
  };

  // An empty stream.
  DocumentStream() = default;
  explicit DocumentStream(std::unique_ptr<Source> source) : source_(std::move(source)) {}
  DocumentStream(DocumentStream&&) noexcept = default;
  DocumentStream& operator=(DocumentStream&&) noexcept = default;
  DocumentStream(const DocumentStream&) = delete;
  DocumentStream& operator=(const DocumentStream&) = delete;

  // The next item; std::nullopt once the stream has ended.
  runtime::Task<std::optional<Item>> next();

  // Every remaining item, error items included, in order.
  runtime::Task<std::vector<Item>> collect_items();

  // Every remaining document, or the first error item (the rest is not read).
  runtime::Task<std::expected<std::vector<Document>, Error>> collect();

  // The items of this stream for which `keep` holds; error items always pass.
  DocumentStream filter(std::function<bool(const Document&)> keep) &&;

  bool is_finished() const noexcept { return source_ == nullptr; }

 private:
  std::unique_ptr<Source> source_;
};

}  // namespace zelto::lume_peer_store
