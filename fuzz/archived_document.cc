// Archived documents from peers (a complete diff that becomes a stored document, alone or
// paired with an actor), through the validating openers: what is read in place agrees with the
// converted document, and the document archived again opens and converts back equal.
#include "crdt/archived/archived_document.h"
#include "crdt_util.h"
#include "harness.h"

namespace {
using namespace zelto;
namespace v5doc = crdt::v5::document;

void check_document(const v5doc::ArchivedDocument& view) {
  auto doc = view.deserialize();
  if (!doc) return;
  auto summary = view.summary().to_owned();
  FUZZ_CHECK(summary.has_value() && *summary == doc->summary);
  auto actor = view.actor_id().to_owned();
  FUZZ_CHECK(actor.has_value() && *actor == doc->actor_id);
  // The root entry read in place, which is what stored members answer the tombstone state from.
  auto root = view.root();
  FUZZ_CHECK(root.has_value() == doc->root.has_value());
  FUZZ_CHECK(root.tombstone().has_value() == doc->root.tombstone.has_value());
  FUZZ_CHECK(root.dots().empty() == doc->root.dots.empty());
  FUZZ_CHECK(root.crdt_type() == doc->root.crdt_type());
  (void)doc->debug();
  auto again = v5doc::archive_document(*doc);
  FUZZ_CHECK_MSG(again.has_value(), again.error().debug());
  auto reopened = v5doc::ArchivedDocument::open(*again);
  FUZZ_CHECK_MSG(reopened.has_value(), reopened.error().debug());
  auto back = reopened->deserialize();
  FUZZ_CHECK_MSG(back.has_value(), back.error().debug());
  if (fuzz::has_non_finite(*doc)) return;
  FUZZ_CHECK_MSG(fuzz::same_document(*back, *doc), doc->debug() + "\n vs \n" + back->debug());
  auto trusted = v5doc::archived_document_summary(*again);
  FUZZ_CHECK(trusted.has_value() && *trusted == doc->summary);
}
}  // namespace

ZELTO_FUZZ_TARGET(archived_document) {
  if (size < 1) return 0;
  auto in = fuzz::bytes(data + 1, size - 1);
  if (data[0] & 1) {
    auto pair = v5doc::ArchivedFullDocumentDiffWithActor::open(in);
    if (!pair) return 0;
    auto nested = pair->nested_root();
    if (nested) check_document(*nested);
    auto owned = pair->deserialize();
    if (owned) {
      auto again = v5doc::archive_actor_pair(*owned);
      FUZZ_CHECK(again.has_value());
      auto reopened = v5doc::ArchivedFullDocumentDiffWithActor::open(*again);
      FUZZ_CHECK(reopened.has_value());
      auto back = reopened->deserialize();
      FUZZ_CHECK(back.has_value() && *back == *owned);
    }
    (void)pair->to_document();
    return 0;
  }
  auto view = v5doc::ArchivedDocument::open(in);
  if (!view) return 0;
  check_document(*view);
  return 0;
}
