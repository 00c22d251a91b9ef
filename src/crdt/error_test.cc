/*
 * Checks the exact texts and conversions of the CRDT error type, plus the mapping between CRDT
 * versions and their names and numbers. Errors are built through the factory functions and then
 * compared through message(), the fmt formatter and debug(). Further tests convert attachment
 * handle errors into CRDT errors and walk from an error to its causes through source(). The tests
 * share no state and can run in any order. The expected strings are written out almost everywhere,
 * so a change of wording has to be made here too.
 */
#include "crdt/error.h"

#include <gtest/gtest.h>

#include "crdt/causal/summary.h"
#include "crdt/document/version.h"
#include "types/value/value.h"

namespace zelto::crdt::error_test {
namespace {

TEST(Error, MessagesTable) {
  using types::Value;
  // One tag serves both for the member and for the container arguments, so rows that take two tags
  // do not show which of them lands where in the text.
  const auto s1 = tlv::SemanticTag::ZeltoCRDT5Slim;
  tlv::TLV member(s1, {tlv::TypeTag::CBOR}, tlv::Value(std::vector<std::uint8_t>{1, 2}));
  struct Case {
    Error e;
    std::string message;
  };
  // Several rows also fix an argument order. The actor is built from site 5 and epoch 1 and must
  // print as E:1 S:5, and the type mismatch takes 1 as expected and 4 as found. Of the pair given
  // to invalid_json, just the first string reaches the message.
  const Case cases[] = {
      {Error::deserialization_error(tlv::errors::Error::incomplete_data()),
       "deserialization error: The provided TLV data was incomplete"},
      {Error::incomplete_tlv_container("no hash"),
       "failed to deserialize container TLV due to incomplete contents: no hash"},
      {Error::too_full_tlv_container(s1, s1),
       "failed to deserialize container TLV due to duplicate contents: [ZeltoCRDT5Slim, ZeltoCRDT5Slim]"},
      {Error::malformed_tlv_container("x"), "failed to deserialize container TLV due to malformed structure: x"},
      {Error::tlv_container_large_doc(member, s1),
       "TLV container contains a \"large\" serialized member, with semantic tag ZeltoCRDT5Slim"},
      {Error::tlv_checksum_failure({1, 2}, {3, 4}),
       "refusing to deserialize container TLV due to failed checksum: stored hash [1, 2] does not match computed "
       "hash [3, 4]"},
      {Error::not_a_crdt_version(s1), "failed to interpret semantic tag as a CRDT version: ZeltoCRDT5Slim"},
      {Error::does_not_exist(), "does not exist"},
      {Error::zql_error(std::make_shared<tlv::errors::MessageCause>("boom")), "ZQL evaluation failed with boom"},
      {Error::zql_unsupported_for_deprecated_crdt(), "ZQL unsupported for a deprecated CRDT"},
      {Error::empty_crdt(), "CRDT is empty"},
      {Error::function_eval_error("len", "bad arg"), "function (len) evaluation error: bad arg"},
      {Error::invalid_actor_id_for_update(ActorId::from_siteid64_epoch64(5, 1)),
       "invalid actor ID for update: E:1 S:5"},
      {Error::invalid_cbor_message("eof"), "invalid CBOR: eof"},
      {Error::invalid_eval_cbor(), "invalid CBOR for Eval"},
      {Error::invalid_crdt_type(7), "invalid CRDT type: 7"},
      {Error::invalid_crdt_version(2), "invalid CRDT version: 2"},
      {Error::invalid_function("f"), "invalid function: f"},
      {Error::invalid_index(), "invalid index"},
      {Error::invalid_json({"bad", "x:1"}), "invalid JSON: bad"},
      {Error::invalid_pointer(), "invalid pointer"},
      {Error::invalid_register_value(), "invalid register value"},
      {Error::invalid_repr(), "invalid repr"},
      {Error::invalid_id_update(), "invalid update: update touched the `_id` property of the CRDT"},
      {Error::invalid_diff_reference_version(Summary(), Summary()),
       "invalid diff reference version (doc: Summary({}, Hybrid), ref: Summary({}, Hybrid))"},
      {Error::invalid_typed_object_type(), "invalid typed object type"},
      {Error::noop(), "no-op"},
      {Error::out_of_bounds(), "out of bounds"},
      {Error::typed_object_type_mismatch(1, 4), "typed object type mismatch (expected: 1, found: 4)"},
      {Error::typed_object_type_missing(), "typed object type missing"},
      {Error::typed_object_value_missing(), "typed object value missing"},
      {Error::unsupported_conversion(CRDTVersion::V3, CRDTVersion::V6),
       "conversion from CRDT version V3 to V6 is unsupported"},
      {Error::unsupported_diff_target_version(CRDTVersion::V4), "unsupported diff target CRDT version: V4"},
      {Error::wrong_type(), "wrong type"},
      {Error::invalid_index_path("a..b"), "parse error: invalid index path a..b"},
  };
  for (const auto& c : cases) {
    // Names the error kind in a failure report, since the loop would otherwise give the same
    // source line whichever row failed.
    SCOPED_TRACE(error_kind_name(c.e.kind()));
    EXPECT_EQ(c.e.message(), c.message);
    // The formatter must give the same text as message(), so callers can use either.
    EXPECT_EQ(fmt::format("{}", c.e), c.message);
  }
}

TEST(Error, ValuePayloadsUseTheirDebugText) {
  using types::Value;
  // The expected text takes the values from debug_string(), so this test fixes the wording and the
  // order of expected and found without fixing how a Value prints.
  auto e = Error::typed_object_value_mismatch(Value::u64(2), Value("x"));
  EXPECT_EQ(e.message(), "typed object value mismatch (expected: " + Value::u64(2).debug_string() +
                             ", found: " + Value("x").debug_string() + ")");
  EXPECT_EQ(Error::invalid_attachment_type_value(Value::null()).message(),
            "invalid attachment type value: " + Value::null().debug_string());
}

TEST(Error, DebugTexts) {
  // Three shapes occur here: a bare name for an error without payload, parentheses for positional
  // payloads such as InvalidCrdtType(7), and braces where the payload has field names.
  EXPECT_EQ(Error::noop().debug(), "Noop");
  EXPECT_EQ(Error::invalid_crdt_type(7).debug(), "InvalidCrdtType(7)");
  EXPECT_EQ(Error::typed_object_type_mismatch(1, 2).debug(), "TypedObjectTypeMismatch { expected: 1, found: 2 }");
  EXPECT_EQ(Error::tlv_checksum_failure({1}, {2}).debug(), "TLVChecksumFailure { stored: [1], computed: [2] }");
  // A special descriptor adds a third part, SD:RegisterType, after epoch and site.
  EXPECT_EQ(Error::invalid_actor_id_for_update(
                ActorId::from_siteid64_epoch64_special_descriptor(5, 1, SpecialActorDescriptor::RegisterType))
                .debug(),
            "InvalidActorIdForUpdate(E:1 S:5 SD:RegisterType)");
  EXPECT_EQ(Error::unsupported_conversion(CRDTVersion::V3, CRDTVersion::V6).debug(), "UnsupportedConversion(V3, V6)");
}

TEST(Error, AttachmentHandleErrorConversion) {
  using K = types::attachment_handle::Error::Kind;
  using AE = types::attachment_handle::Error;
  // This kind is wrapped rather than translated: the message passes through unchanged and the
  // original stays reachable through attachment_error().
  auto missing = AE::field(K::SchemaFieldMissing, "_len");
  auto e = Error::from_attachment_error(missing);
  EXPECT_EQ(e.kind(), ErrorKind::AttachmentHandleError);
  EXPECT_EQ(e.message(), missing.to_string());
  ASSERT_NE(e.attachment_error(), nullptr);

  // The kinds from here on turn into the matching CRDT error instead of being wrapped. The payload
  // has to survive: crdt_type 9 must come out equal to invalid_crdt_type(9).
  AE crdt_type = AE::of(K::InvalidCrdtType);
  crdt_type.crdt_type = 9;
  EXPECT_EQ(Error::from_attachment_error(crdt_type), Error::invalid_crdt_type(9));
  EXPECT_EQ(Error::from_attachment_error(AE::of(K::InvalidTypedObjectType)).kind(), ErrorKind::InvalidTypedObjectType);
  EXPECT_EQ(Error::from_attachment_error(AE::of(K::TypedObjectTypeMissing)).kind(), ErrorKind::TypedObjectTypeMissing);
  // The distinct values 2 and 3 would expose a swap of expected and found.
  AE mismatch = AE::of(K::TypedObjectValueMismatch);
  mismatch.expected = types::Value::u64(2);
  mismatch.found = types::Value::u64(3);
  EXPECT_EQ(Error::from_attachment_error(mismatch),
            Error::typed_object_value_mismatch(types::Value::u64(2), types::Value::u64(3)));
}

TEST(Error, CauseChain) {
  // An error without a cause gives a null source(), even if it carries a payload such as an actor
  // id.
  EXPECT_EQ(Error::noop().source(), nullptr);
  EXPECT_EQ(Error::invalid_actor_id_for_update(ActorId()).source(), nullptr);
  // Two links are expected: the CRDT error points to the TLV error, which in turn points to the
  // message "inner". The null checks are ASSERTs because the lines after them dereference the
  // pointer.
  auto de = Error::deserialization_error(tlv::errors::Error::deserialization_message("inner"));
  ASSERT_NE(de.source(), nullptr);
  EXPECT_EQ(de.source()->message(), de.tlv_error()->message());
  ASSERT_NE(de.source()->source(), nullptr);
  EXPECT_EQ(de.source()->source()->message(), "inner");
  auto z = Error::zql_error(std::make_shared<tlv::errors::MessageCause>("boom"));
  ASSERT_NE(z.source(), nullptr);
  EXPECT_EQ(z.source()->message(), "boom");
  // The cause of a JSON error holds the first string alone, the same text that message() puts
  // after its prefix.
  EXPECT_EQ(Error::invalid_json({"bad", "x"}).source()->message(), "bad");
}

TEST(CRDTVersion, NamesAndNumbers) {
  EXPECT_EQ(version_name(CRDTVersion::V3), "V3");
  EXPECT_EQ(version_name(CRDTVersion::V6), "V6");
  EXPECT_EQ(version_from_number(5), CRDTVersion::V5);
  // 2 and 7 lie just outside the known versions 3 to 6 and must give no version rather than the
  // nearest one.
  EXPECT_EQ(version_from_number(2), std::nullopt);
  EXPECT_EQ(version_from_number(7), std::nullopt);
  EXPECT_EQ(version_number(CRDTVersion::V4), 4u);
}

}  // namespace
}  // namespace zelto::crdt::error_test
