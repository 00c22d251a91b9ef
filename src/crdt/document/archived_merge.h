#pragma once
// A received diff merged into a stored archived document, touching only the root entries the
// diff names.
//
// At the document root no removal is inherited, so a merge changes only the root's own dots and
// the entries the diff carries; every other entry stays as it is. Those entries are merged as
// decoded records by the one map merge there is, and the rest are copied from the stored
// archive: the result is byte for byte the archive of the decoded merge, without decoding the
// untouched part.
//
// The split applies to a version-6 document held by its archived member (an archive or an
// actor pair) and a v5/v6 diff that the stored document has not already seen, when both roots
// are maps without a tombstone, the stored root keeps a dot, and no untouched entry is one the
// merge would drop (an entry with neither dots nor tombstone), and the diff leaves at least one
// stored entry alone. Otherwise nothing is done, the diff is left as it came, and the caller
// merges the decoded document.
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "crdt/diff/versioned_diff.h"
#include "crdt/document/document.h"
#include "crdt/error.h"

namespace zelto::crdt::document {

// The archive of `stored` (an Arkv or ArkvWithActor member) merged with `diff`, as
// archive_document writes the decoded merge; nothing when the split does not apply. When it
// applies the diff is consumed, also when the merge then fails (as the decoded merge fails:
// a diff built on a summary the document does not descend from, a counter a removal would
// empty, a result nested too deeply).
std::expected<std::optional<std::vector<std::uint8_t>>, Error> merge_into_archive(const DocTLVMarker& stored,
                                                                                  DocumentDiff& diff);

// The same for a document unchanged since it was read: the merged document, held by its new
// archive member (undecoded), or nothing when the split does not apply.
std::expected<std::optional<Document>, Error> merge_diff_on_stored_form(const Document& stored, DocumentDiff& diff);

}  // namespace zelto::crdt::document
