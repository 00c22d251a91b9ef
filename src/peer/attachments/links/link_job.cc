/*
 * Turns a stream of database events into a job of document links to record. Writes and removals
 * gather in `in_progress_`; a commit moves that set into `pending_`, or merges it with the job
 * already waiting there, and a rollback discards it. Within the open set the last write of a
 * document decides its links, while merging into the pending job only adds. The helpers walk a
 * document for its attachments and flatten a job into a list.
 */
#include "peer/attachments/links/link_job.h"

#include <algorithm>
#include <utility>

#include "crdt/read/attachment_visitor.h"
#include "logging/log.h"
#include "store/document.h"

namespace zelto::peer::attachments::links {

namespace link_job_cc {

constexpr std::string_view kLogTarget = "zelto::peer::attachments::links";

// Gathers ids and lengths during one walk. It keeps the document id by reference, so the document
// must outlive it.
class Collector final : public crdt::AttachmentVisitor {
 public:
  Collector(const types::DocumentId& doc_id, const char* warning) : doc_id_(doc_id), warning_(warning) {}
  void visit(std::span<const std::uint8_t> id, std::uint64_t len) override {
    auto parsed = types::AttachmentId::from_bytes(id);
    if (!parsed) {
      ZLOG_WARN(kLogTarget, warning_, logging::redacted("doc_id", doc_id_), logging::redacted("raw_doc_id", doc_id_),
                logging::field("raw_attachment_id", debug_bytes(id)),
                logging::field("error", parsed.error().message()));
      return;
    }
    found[std::move(*parsed)] = len;
  }
  AttachmentLens found;

 private:
  const types::DocumentId& doc_id_;
  const char* warning_;
};

}  // namespace link_job_cc

using namespace link_job_cc;

std::size_t count_links(const CollectionLinks& links) {
  std::size_t n = 0;
  for (const auto& [_, docs] : links)
    for (const auto& [_, atts] : docs) n += atts.size();
  return n;
}

std::vector<Link> LinkJob::to_links() const {
  std::vector<Link> out;
  out.reserve(num_links);
  for (const auto& [collection, docs] : links) {
    // One name string is shared by the links of a collection instead of being copied into each.
    auto name = std::make_shared<const std::string>(collection);
    for (const auto& [doc_id, atts] : docs)
      for (const auto& [id, len] : atts) out.push_back(Link{name, doc_id, id, len});
  }
  return out;
}

AttachmentLens document_attachments(const store::document::Document& document, const char* parse_warning) {
  Collector collector(document.id(), parse_warning);
  if (auto walked = document.crdt().visit_attachments(collector); !walked) {
    ZLOG_WARN(kLogTarget, "Failed to walk the attachment handles of a document",
              logging::redacted("doc_id", document.id()), logging::field("error", walked.error().message()));
  }
  return std::move(collector.found);
}

std::string debug_bytes(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    // A byte prints as a decimal number: 1 and 255 give "[1, 255]", and an empty span gives "[]".
    out += std::to_string(bytes[i]);
  }
  out += "]";
  return out;
}

// Lets a write open the set itself when no start event has done so; its transaction id then begins
// the range.
void JobGenerator::open_if_needed(std::uint64_t commit_id) {
  if (!in_progress_) in_progress_.emplace(InProgress{{}, commit_id});
}

void JobGenerator::handle_event(const store::event::DatabaseEvent& event) {
  using store::event::ModificationEvent;
  if (const auto* m = event.modification()) {
    const std::string& collection = m->collection ? *m->collection : std::string();
    if (m->kind == ModificationEvent::Kind::Remove) {
      // With nothing open there are no links to take back, and the removal is not counted.
      if (!in_progress_) return;
      ++in_progress_->num_docs;
      auto c = in_progress_->links.find(collection);
      if (c == in_progress_->links.end()) return;
      // Takes back the links that an earlier write in the open set gave this document.
      c->second.erase(m->id);
      if (c->second.empty()) in_progress_->links.erase(c);
      return;
    }
    open_if_needed(m->txn_id);
    ++in_progress_->num_docs;
    AttachmentLens found;
    if (m->document) found = document_attachments(*m->document, "Attachments link maintainer failed to parse Attachment ID");
    if (!found.empty()) {
      // Replaces what an earlier write of the document left: {a, b} followed by {b} leaves {b}.
      in_progress_->links[collection][m->id] = std::move(found);
      return;
    }
    // The document now has no attachments, so links from an earlier write in the open set must go;
    // otherwise the job would record references this write has dropped.
    auto c = in_progress_->links.find(collection);
    if (c == in_progress_->links.end()) return;
    c->second.erase(m->id);
    if (c->second.empty()) in_progress_->links.erase(c);
    return;
  }
  if (const auto* started = event.as_started()) {
    // An open set goes on under its first id and takes in the writes that follow.
    if (in_progress_) {
      ZLOG_TRACE(kLogTarget, "db event receiver: detected commit(s) being coalesced into a follow-up one",
                 logging::field("commit_id_range_start", in_progress_->commit_id_range_start),
                 logging::field("new_commit_id", started->txn_id));
      return;
    }
    in_progress_.emplace(InProgress{{}, started->txn_id});
    return;
  }
  if (const auto* rolled_back = event.as_rolled_back()) {
    ZLOG_TRACE(kLogTarget, "JobGenerator db rollback",
               logging::field("commit_id_range_start",
                              in_progress_ ? std::to_string(in_progress_->commit_id_range_start) : std::string()),
               logging::field("commit_id_range_end", rolled_back->txn_id));
    // Drops the open set only; `pending_` holds committed links and stays as it is.
    in_progress_.reset();
    return;
  }
  if (const auto* committed_event = event.as_committed()) committed(committed_event->txn_id);
}

void JobGenerator::committed(std::uint64_t commit_id) {
  auto taken = std::exchange(in_progress_, std::nullopt);
  if (!taken) {
    ZLOG_DEBUG(kLogTarget, "JobGenerator db commit with no `in_progress`", logging::field("commit_id_range_end", commit_id));
    return;
  }
  if (!pending_) {
    // Counted first, because the next line moves the links away.
    auto n = count_links(taken->links);
    pending_.emplace(LinkJob{std::move(taken->links), commit_id, n, taken->num_docs});
  } else {
    pending_->commit_id = std::max(pending_->commit_id, commit_id);
    pending_->num_docs += taken->num_docs;
    // A later transaction takes no links out of the pending job. For one document, pending {a}
    // merged with {a, b} gives {a, b}, and only b raises `num_links`, from 1 to 2.
    for (auto& [collection, docs] : taken->links) {
      auto& into_docs = pending_->links[collection];
      for (auto& [doc_id, atts] : docs) {
        auto& into = into_docs[doc_id];
        for (auto& [id, len] : atts) {
          // A known id takes the new length without being counted again, which keeps `num_links`
          // equal to what count_links() would return.
          auto [it, added] = into.insert_or_assign(id, len);
          (void)it;
          if (added) ++pending_->num_links;
        }
      }
    }
  }
  ZLOG_TRACE(kLogTarget, "JobGenerator db commit", logging::field("commit_id_range_start", taken->commit_id_range_start),
             logging::field("commit_id_range_end", commit_id), logging::field("job.num_links", pending_->num_links));
}

}  // namespace zelto::peer::attachments::links
