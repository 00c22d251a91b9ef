// Records of the older generations (version 3 and 4 documents, legacy diffs), in CBOR and
// JSON: reading and converting into the current forms never ends the process, a legacy diff
// written again reads back equal, and a converted document survives the slim form.
#include "crdt/error.h"
#include "crdt/legacy/legacy_doc.h"
#include "crdt/records/v5_records.h"
#include "crdt_util.h"
#include "harness.h"

namespace {
using namespace zelto;
namespace v5doc = crdt::v5::document;

void check_converted(const std::expected<v5doc::Document, crdt::Error>& d) {
  if (!d) return;
  (void)d->debug();
  if (fuzz::has_non_finite(*d)) return;
  auto bytes = v5doc::to_cbor_bytes(*d);
  FUZZ_CHECK(bytes.has_value());
  auto back = v5doc::document_from_cbor(*bytes);
  FUZZ_CHECK_MSG(back.has_value(), back.error().message + " for " + fuzz::hex(*bytes));
  FUZZ_CHECK_MSG(fuzz::same_document(*back, *d), d->debug() + "\n vs \n" + back->debug());
}

void check_diff(const crdt::v3::document::DocumentDiff& d) {
  auto bytes = crdt::legacy::diff_to_cbor(d);
  if (bytes) {
    auto back = crdt::legacy::diff_from_cbor(*bytes);
    FUZZ_CHECK_MSG(back.has_value(), back.error().message + " for " + fuzz::hex(*bytes));
    FUZZ_CHECK_MSG(*back == d, crdt::legacy::diff_to_json(d).value_or("?") + "\n vs \n" +
                                   crdt::legacy::diff_to_json(*back).value_or("?"));
  }
  auto json = crdt::legacy::diff_to_json(d);
  if (json) {
    // JSON has no byte strings (they are written as arrays of numbers), so the text, not the
    // diff, is what must survive.
    auto back = crdt::legacy::diff_from_json(std::string_view(*json));
    FUZZ_CHECK_MSG(back.has_value(), back.error().message + " for " + *json);
    auto again = crdt::legacy::diff_to_json(*back);
    FUZZ_CHECK_MSG(again.has_value() && *again == *json, *json + "\n vs \n" + again.value_or("?"));
  }
  auto copy = d;
  auto current = crdt::legacy::diff_from_legacy(std::move(copy));
  if (current) (void)current->debug();
}
}  // namespace

ZELTO_FUZZ_TARGET(legacy_record) {
  if (size < 1) return 0;
  auto in = fuzz::bytes(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
    case 1: {
      auto doc = (data[0] % 4) == 0 ? crdt::legacy::document_from_cbor(in) : crdt::legacy::document_from_json(in);
      if (!doc) return 0;
      auto copy = *doc;
      check_converted(crdt::legacy::v5_document_from_v3(std::move(copy)));
      check_converted(crdt::legacy::v5_document_from_v4(std::move(*doc)));
      break;
    }
    default: {
      auto d = (data[0] % 4) == 2 ? crdt::legacy::diff_from_cbor(in) : crdt::legacy::diff_from_json(in);
      if (d) check_diff(*d);
      break;
    }
  }
  return 0;
}
