// Slim document and diff records (what stored slim members and slim diffs carry), in CBOR and
// JSON, and the large records of the previous generation: what reads is written and read back
// equal in both encodings, and the single-field readers that answer without decoding agree
// with the full reader; the direct reading of CBOR records gives what the item-wise one gives.
#include "crdt/error.h"
#include "crdt/records/record_io.h"
#include "crdt/records/slim_cbor.h"
#include "crdt/records/v5_records.h"
#include "crdt_util.h"
#include "harness.h"

namespace {
using namespace zelto;
namespace v5doc = crdt::v5::document;

template <class T, class Want>
void agree(const std::expected<T, crdt::Error>& got, const Want& want) {
  FUZZ_CHECK_MSG(got.has_value(), got.error().debug());
  FUZZ_CHECK(*got == want);
}

// The value, or the error with its text, that the item-wise reading alone gives.
template <class T, class F>
void same_as_itemwise(const std::expected<T, cbor::Error>& got, std::span<const std::uint8_t> in, F&& read) {
  auto itemwise = crdt::record_io::whole_cbor<T>(in, read);
  FUZZ_CHECK(got.has_value() == itemwise.has_value());
  if (got) {
    FUZZ_CHECK(*got == *itemwise);
  } else {
    FUZZ_CHECK_MSG(got.error().kind == itemwise.error().kind && got.error().message == itemwise.error().message &&
                       got.error().offset == itemwise.error().offset,
                   got.error().message + " vs " + itemwise.error().message);
  }
}

void check_document(const v5doc::Document& d, std::span<const std::uint8_t> in, bool from_cbor) {
  if (from_cbor) {
    agree(crdt::v5_document_slim_cbor_summary(in), d.summary);
    agree(crdt::v5_document_slim_cbor_actor(in), d.actor_id);
    agree(crdt::v5_document_slim_cbor_is_tombstone(in), d.is_tombstone());
  }
  (void)d.debug();
  bool non_finite = fuzz::has_non_finite(d);
  auto bytes = v5doc::to_cbor_bytes(d);
  FUZZ_CHECK_MSG(bytes.has_value(), bytes.error().message);
  auto back = v5doc::document_from_cbor(*bytes);
  if (!non_finite) {
    FUZZ_CHECK_MSG(back.has_value(), back.error().message + " for " + fuzz::hex(*bytes));
    FUZZ_CHECK_MSG(fuzz::same_document(*back, d), d.debug() + "\n vs \n" + back->debug());
    FUZZ_CHECK(crdt::v5_document_slim_cbor_summary(*bytes).value() == d.summary);
    FUZZ_CHECK(crdt::v5_document_slim_cbor_is_tombstone(*bytes).value() == d.is_tombstone());
  }
  auto json = v5doc::to_json_string(d);
  if (json && !non_finite) {
    // JSON has no byte strings (they are written as arrays of numbers): the text must survive.
    auto jback = v5doc::document_from_json(*json);
    FUZZ_CHECK_MSG(jback.has_value(), jback.error().message + " for " + *json);
    auto again = v5doc::to_json_string(*jback);
    FUZZ_CHECK_MSG(again.has_value() && *again == *json, *json + "\n vs \n" + again.value_or("?"));
  }
}

void check_diff(const v5doc::DocumentDiff& d, std::span<const std::uint8_t> in, bool from_cbor) {
  if (from_cbor) agree(crdt::v5_diff_slim_cbor_reference_summary(in), d.reference_version);
  (void)d.debug();
  bool non_finite = fuzz::has_non_finite(d);
  auto bytes = v5doc::to_cbor_bytes(d);
  FUZZ_CHECK_MSG(bytes.has_value(), bytes.error().message);
  auto back = v5doc::document_diff_from_cbor(*bytes);
  if (!non_finite) {
    FUZZ_CHECK_MSG(back.has_value(), back.error().message + " for " + fuzz::hex(*bytes));
    FUZZ_CHECK_MSG(*back == d, d.debug() + "\n vs \n" + back->debug());
  }
  auto json = v5doc::to_json_string(d);
  if (json && !non_finite) {
    auto jback = v5doc::document_diff_from_json(*json);
    FUZZ_CHECK_MSG(jback.has_value(), jback.error().message + " for " + *json);
    auto again = v5doc::to_json_string(*jback);
    FUZZ_CHECK_MSG(again.has_value() && *again == *json, *json + "\n vs \n" + again.value_or("?"));
  }
}
}  // namespace

ZELTO_FUZZ_TARGET(slim_record) {
  if (size < 1) return 0;
  auto in = fuzz::bytes(data + 1, size - 1);
  auto text = fuzz::text(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      auto d = v5doc::document_from_cbor(in);
      same_as_itemwise(d, in, [](cbor::Reader& r, const cbor::Item& h) { return v5doc::read_document(r, h); });
      if (d) check_document(*d, in, true);
      break;
    }
    case 1: {
      auto d = v5doc::document_diff_from_cbor(in);
      same_as_itemwise(d, in, [](cbor::Reader& r, const cbor::Item& h) { return v5doc::read_document_diff(r, h); });
      if (d) check_diff(*d, in, true);
      break;
    }
    case 2:
      if (auto d = v5doc::document_from_json(text)) check_document(*d, in, false);
      break;
    case 3:
      if (auto d = v5doc::document_diff_from_json(text)) check_diff(*d, in, false);
      break;
    case 4:
      (void)crdt::v5::large_document::document_from_cbor(in);
      (void)crdt::v5::large_document::document_from_json(text);
      break;
    default:
      (void)crdt::v5::large_document::document_diff_from_cbor(in);
      (void)crdt::v5::large_document::document_diff_from_json(text);
      break;
  }
  return 0;
}
