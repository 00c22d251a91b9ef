/*
 * Answers whether documents still reference given attachments by reading those documents from the
 * store. Both public calls lead to one coroutine, which groups the links by collection and
 * document, fetches the documents of a collection together and asks their CRDTs about the ids. A
 * read or CRDT error fails the whole call, so no half-filled answers are returned.
 */
#include "peer/attachments/links/check_doc_has_attachment.h"

#include <map>
#include <utility>

#include "lume_peer_store/collection/collection.h"
#include "store/document.h"

namespace zelto::peer::attachments::links {

namespace check_doc_has_attachment_cc {

using Store = lume_peer_store::lume_peer_store::LumePeerStore;

// Document id -> the positions of its links in the caller's list.
using ByDoc = std::map<types::DocumentId, std::vector<std::size_t>>;

runtime::Task<std::expected<std::vector<DocLinkAnswer>, store::error::Error>> check_batch(Store store,
                                                                                          std::vector<DocLink> links) {
  std::vector<DocLinkAnswer> answers;
  answers.reserve(links.size());
  // The answer stays `false` unless a document read below says otherwise, so a missing document or
  // a refused collection name needs no further step.
  for (auto& link : links) answers.push_back(DocLinkAnswer{std::move(link), false});
  std::map<std::string, ByDoc, std::less<>> grouped;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // Storing positions keeps the answers in the caller's order. Links (doc 1, a) and (doc 1, b)
    // give one document to fetch and the positions 0 and 1. The collection pointer must not be
    // null.
    grouped[*answers[i].link.collection][answers[i].link.doc_id].push_back(i);
  }
  // One transaction spans the loop over the collections, so the answers all describe the same
  // state of the store.
  auto txn = co_await store.read_transaction();
  if (!txn) co_return std::unexpected(std::move(txn.error()));
  for (auto& [name, by_doc] : grouped) {
    // A name the store would refuse holds no documents.
    auto collection = lume_peer_store::traits::collection(store, std::string_view(name));
    if (!collection) continue;
    std::vector<types::DocumentId> ids;
    ids.reserve(by_doc.size());
    for (const auto& [id, _] : by_doc) ids.push_back(id);
    auto stream = co_await collection->get_multiple(*txn, ids);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    for (;;) {
      auto item = co_await stream->next();
      if (!item) break;
      if (!*item) co_return std::unexpected(std::move(item->error()));
      const auto& document = **item;
      auto positions = by_doc.find(document.id());
      if (positions == by_doc.end()) continue;
      for (std::size_t i : positions->second) {
        auto has = document.crdt().has_attachment(answers[i].link.id.bytes());
        if (!has) co_return std::unexpected(store::error::Error::crdt_document(document.id(), std::move(has.error())));
        answers[i].has = *has;
      }
    }
  }
  co_return answers;
}

}  // namespace check_doc_has_attachment_cc

using namespace check_doc_has_attachment_cc;

runtime::Task<std::expected<bool, store::error::Error>> StoreDocChecker::has(std::shared_ptr<const std::string> collection,
                                                                             types::DocumentId doc_id,
                                                                             types::AttachmentId id) const {
  std::vector<DocLink> one;
  one.push_back(DocLink{std::move(collection), std::move(doc_id), std::move(id)});
  auto check = check_batch(store_, std::move(one));
  auto answers = co_await std::move(check);
  if (!answers) co_return std::unexpected(std::move(answers.error()));
  // One link in means one answer out, so front() exists on success.
  co_return answers->front().has;
}

runtime::Task<std::expected<std::vector<DocLinkAnswer>, store::error::Error>> StoreDocChecker::has_batched(
    std::vector<DocLink> links) const {
  // The task holds its own copy of the store handle and owns the links.
  return check_batch(store_, std::move(links));
}

}  // namespace zelto::peer::attachments::links
