#pragma once
// Document links as the links maintainer collects them: one `Link` per (collection, document,
// attachment), and `LinkJob`, the links of one or more committed write transactions that one
// link-job run records. `JobGenerator` turns the store's database events into jobs: it collects
// the attachment handles of the documents a write transaction writes and, once the transaction
// commits, merges them into its pending job. It touches only memory and never waits.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "store/event.h"
#include "types/ids/attachment_id.h"
#include "types/ids/document_id.h"

namespace zelto::store::document {
class Document;
}

namespace zelto::peer::attachments::links {

using SharedName = std::shared_ptr<const std::string>;

// One reference from a document to an attachment, with the length its handle states.
struct Link {
  SharedName collection;
  types::DocumentId doc_id;
  types::AttachmentId id;
  std::uint64_t len = 0;
};

// Attachment id -> the length stated by the document's handle.
using AttachmentLens = std::map<types::AttachmentId, std::uint64_t>;
using DocLinks = std::map<types::DocumentId, AttachmentLens>;
using CollectionLinks = std::map<std::string, DocLinks, std::less<>>;

// The number of (collection, document, attachment) entries.
std::size_t count_links(const CollectionLinks& links);

struct LinkJob {
  CollectionLinks links;
  // The highest commit id among the transactions merged into the job.
  std::uint64_t commit_id = 0;
  std::size_t num_links = 0;
  // The document writes and removals of those transactions, links or not: what a changes scan
  // after a restart would read again if the job's commit id were not stored.
  std::uint64_t num_docs = 0;

  // Every link of the job as a sequence, in map order.
  std::vector<Link> to_links() const;
};

// The attachments a document references, keyed by id (an id seen twice keeps one entry, the
// last length). Handles whose id bytes are no attachment id are skipped with `parse_warning`
// (the log line of the caller), so the document's other handles still count. A document that
// cannot be walked yields what was found before the failure.
AttachmentLens document_attachments(const store::document::Document& document, const char* parse_warning);

// The debug form of raw bytes in log fields: "[1, 2, 3]".
std::string debug_bytes(std::span<const std::uint8_t> bytes);

class JobGenerator {
 public:
  void handle_event(const store::event::DatabaseEvent& event);

  std::optional<LinkJob>& pending() noexcept { return pending_; }
  const std::optional<LinkJob>& pending() const noexcept { return pending_; }
  // Takes the pending job out of its slot.
  std::optional<LinkJob> take_pending() { return std::exchange(pending_, std::nullopt); }
  bool in_progress_open() const noexcept { return in_progress_.has_value(); }

 private:
  struct InProgress {
    CollectionLinks links;
    std::uint64_t commit_id_range_start = 0;
    std::uint64_t num_docs = 0;
  };
  void open_if_needed(std::uint64_t commit_id);
  void committed(std::uint64_t commit_id);

  std::optional<LinkJob> pending_;
  std::optional<InProgress> in_progress_;
};

}  // namespace zelto::peer::attachments::links
