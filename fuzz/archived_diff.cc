// Archived diffs from peers, through the validating opener: the summaries read in place agree
// with the converted diff, and the diff archived again opens and converts back equal.
#include "crdt/archived/archived_document.h"
#include "crdt_util.h"
#include "harness.h"

// Bytes that do not open or do not convert end the run quietly, but once a diff exists, a failure
// to archive, reopen or convert it trips a check. That first converted diff is the reference for
// both the view's fields and the second round.
ZELTO_FUZZ_TARGET(archived_diff) {
  using namespace zelto;
  namespace v5doc = crdt::v5::document;
  auto in = fuzz::bytes(data, size);
  auto view = v5doc::ArchivedDocumentDiff::open(in);
  if (!view) return 0;
  auto diff = view->deserialize();
  if (!diff) return 0;
  auto version = view->version().to_owned();
  FUZZ_CHECK(version.has_value() && *version == diff->version);
  auto reference = view->reference_version().to_owned();
  FUZZ_CHECK(reference.has_value() && *reference == diff->reference_version);
  FUZZ_CHECK(view->is_complete() == diff->is_complete());
  (void)diff->debug();

  auto again = v5doc::archive_diff(*diff);
  FUZZ_CHECK_MSG(again.has_value(), again.error().debug());
  auto reopened = v5doc::ArchivedDocumentDiff::open(*again);
  FUZZ_CHECK_MSG(reopened.has_value(), reopened.error().debug());
  auto back = reopened->deserialize();
  FUZZ_CHECK_MSG(back.has_value(), back.error().debug());
  // A NaN is unequal to itself, so a faithful copy could still fail the comparison below; leaving
  // here also skips the two reads after it.
  if (fuzz::has_non_finite(*diff)) return 0;
  FUZZ_CHECK_MSG(*back == *diff, diff->debug() + "\n vs \n" + back->debug());
  // These readers take the bytes themselves, not an opened view, and run only on bytes that open
  // accepted above.
  auto trusted_version = v5doc::archived_diff_version(*again);
  FUZZ_CHECK(trusted_version.has_value() && *trusted_version == diff->version);
  auto trusted_reference = v5doc::archived_diff_reference_version(*again);
  FUZZ_CHECK(trusted_reference.has_value() && *trusted_reference == diff->reference_version);
  return 0;
}
