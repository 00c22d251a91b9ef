// Stored documents (containers with a slim or archived member, and the single TLVs of older
// generations): what the stored member answers without decoding agrees with the decoded
// document, the document written back unchanged reads back the same, and the decoded content
// written anew (slim and archived) reads back equal.
#include "crdt/document/document.h"
#include "crdt/error.h"
#include "crdt_util.h"
#include "harness.h"
#include "tlv/envelope.h"

namespace {
using namespace zelto;
using crdt::document::Document;

std::optional<Document> read(std::span<const std::uint8_t> b) {
  auto t = tlv::decode_lenient(b);
  if (!t) return std::nullopt;
  auto d = Document::from_tlv(std::move(*t));
  if (!d) return std::nullopt;
  return std::move(*d);
}

std::vector<std::uint8_t> write(const Document& d, bool arkv) {
  auto t = d.to_tlv(arkv);
  FUZZ_CHECK_MSG(t.has_value(), t.error().debug());
  return tlv::encode_to_vec(*t);
}
}  // namespace

ZELTO_FUZZ_TARGET(crdt_document) {
  auto in = fuzz::bytes(data, size);
  auto d = read(in);
  if (!d) return 0;
  // Answers from the stored member, before anything is decoded.
  auto summary = d->summary();
  auto actor = d->actor_id();
  auto tomb = d->is_tombstone();
  (void)d->tombstone_max_hlc();
  (void)d->debug();

  auto inner = d->inner();
  // A member that passed its digest but does not decode is reported as an error.
  if (!inner) return 0;
  const auto& x = **inner;
  if (summary) FUZZ_CHECK(*summary == x.summary);
  if (actor) FUZZ_CHECK(*actor == x.actor_id);
  if (tomb) FUZZ_CHECK(*tomb == x.is_tombstone());

  // Written back unchanged (the stored member reused, or encoded at once for the older forms).
  for (bool arkv : {false, true}) {
    auto bytes = write(*d, arkv);
    auto back = read(bytes);
    FUZZ_CHECK_MSG(back.has_value(), fuzz::hex(bytes));
    FUZZ_CHECK(back->version() == d->version());
    auto y = back->inner();
    if (fuzz::has_non_finite(x)) continue;
    FUZZ_CHECK_MSG(y.has_value(), y.error().debug());
    FUZZ_CHECK_MSG(fuzz::same_document(**y, x), x.debug() + "\n vs \n" + (*y)->debug());
  }
  // The decoded content written anew.
  auto fresh = Document::from_latest(d->version(), x.clone());
  if (!fresh) return 0;
  for (bool arkv : {false, true}) {
    auto bytes = write(*fresh, arkv);
    auto back = read(bytes);
    FUZZ_CHECK_MSG(back.has_value(), fuzz::hex(bytes));
    if (fuzz::has_non_finite(x)) continue;
    auto y = back->inner();
    FUZZ_CHECK_MSG(y.has_value(), y.error().debug());
    FUZZ_CHECK_MSG(fuzz::same_document(**y, x), x.debug() + "\n vs \n" + (*y)->debug());
  }
  return 0;
}
