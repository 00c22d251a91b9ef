/*
 * Turns a document stream into an ordered, skipped and limited list. query_sort_stream computes
 * one key per ORDER BY term with sort_key and feeds the heap, or, when there is no heap, moves
 * documents straight from the stream. Both paths stop at the first error and drop what was
 * gathered.
 */
#include "lume_peer_store/query/sort_stream.h"

#include "crdt/read/doc_read.h"
#include "zql_shared/eval_visitor.h"

namespace zelto::store::document {
// The view borrows the id's bytes, so it must not outlive the document.
std::string_view projection_entry_id(const Document& d) noexcept {
  const auto bytes = d.id().bytes();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
}  // namespace zelto::store::document

namespace zelto::lume_peer_store::query {

using types::EvalValue;
using types::Value;

std::expected<EvalValue<Value>, store::error::Error> sort_key(const ql::sorting::OrderByTerm& term,
                                                              const store::document::Document& document) {
  const auto& expression = term.first;
  if (const auto* zql = expression.main().zql()) {
    crdt::document::DocumentWithId doc(document.id().view(), document.crdt());
    zql_shared::EvalVisitor<crdt::Error> visitor(doc);
    if (auto r = visitor.visit(*zql); !r) return std::unexpected(store::error::Error::crdt_document(document.id(), std::move(r.error())));
    // The visitor holds its result on a stack, to be taken only after a successful visit.
    return visitor.pop();
  }
  Value::Object overlay;
  overlay.emplace("_id", document.id().to_value());
  auto r = crdt::document::evaluate(document.crdt(), Value(std::move(overlay)), expression.query_expr_pair(), false);
  if (!r) return std::unexpected(store::error::Error::crdt_document(document.id(), std::move(r.error())));
  return std::move(*r);
}

runtime::Task<std::expected<std::vector<store::document::Document>, store::error::Error>> query_sort_stream(
    DocumentStream stream, std::vector<ql::sorting::OrderByTerm> order_by, bool limit_given, std::uint64_t limit,
    std::uint64_t offset) {
  using Result = std::expected<std::vector<store::document::Document>, store::error::Error>;
  std::vector<store::document::Document> out;
  auto heap = ql::sorting::ProjectionHeap<store::document::Document>::create(order_by, limit_given, limit, offset, true);
  if (!heap) {
    // Must come before the loop, which tests the limit only after adding a document: with limit 0
    // it would return one.
    if (limit_given && limit == 0) co_return Result(std::move(out));
    std::uint64_t skipped = 0;
    while (auto item = co_await stream.next()) {
      if (!*item) co_return Result(std::unexpected(std::move(item->error())));
      if (skipped < offset) {
        ++skipped;
        continue;
      }
      out.push_back(std::move(**item));
      if (limit_given && out.size() >= limit) break;
    }
    co_return Result(std::move(out));
  }
  while (auto item = co_await stream.next()) {
    if (!*item) co_return Result(std::unexpected(std::move(item->error())));
    ql::sorting::Projection projection;
    for (const auto& term : heap->terms()) {
      auto key = sort_key(term, **item);
      if (!key) co_return Result(std::unexpected(std::move(key.error())));
      projection.push_back(std::move(*key));
    }
    heap->add_entry(std::move(projection), std::move(**item));
  }
  auto sorted = std::move(*heap).into_sorted();
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // The heap also kept the documents to be skipped. With limit 2 and offset 1 it holds up to
    // three, say a, d and e, and d and e are returned; an offset past the end returns nothing.
    if (i >= offset) out.push_back(std::move(sorted[i].second));
  }
  co_return Result(std::move(out));
}

}  // namespace zelto::lume_peer_store::query
