/*
 * Checks the remote-query messages from both ends: requests encoded by Python go through
 * read_request, and encoded responses are read back by Python as well as by read_response. Python
 * serves as an independent reader and writer, so a mistake made alike in the C++ encoder and
 * decoder still shows. Small helpers carry bytes out of envelopes and Python source into the
 * scripts. The last tests follow execution errors from their display texts to the code and text a
 * requester receives. The tests share only constants, but those that run a script need a Python
 * with cbor2.
 */
#include "peer/remote_query/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer/remote_query/errors.h"
#include "peer/remote_query/outside_request_test_support.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "tlv/envelope.h"

namespace zelto::peer::remote_query {
namespace {

using test_support::hex;
using test_support::unhex;
using Kind = ServiceError::Kind;
using testing::outside_request;

// The CBOR value inside a response envelope.
std::vector<std::uint8_t> cbor_of(const std::vector<std::uint8_t>& payload) {
  // A function that returns a value cannot use the ASSERT_ macros, so a failed decode is recorded
  // by EXPECT_ and an empty vector is returned before the envelope is dereferenced.
  auto envelope = tlv::decode_strict(payload);
  EXPECT_TRUE(envelope.has_value());
  if (!envelope) return {};
  EXPECT_FALSE(envelope->semantic_tag.has_value());
  EXPECT_EQ(envelope->type_tags.size(), 1u);
  EXPECT_EQ(envelope->primary(), tlv::TypeTag::CBOR);
  auto bytes = envelope->value.bytes();
  return {bytes.begin(), bytes.end()};
}

// What an outside decoder reads from the response's CBOR, as JSON.
std::string decoded_outside(const std::vector<std::uint8_t>& cbor) {
  // Sorting hides the order of keys on the wire, and json.dumps turns integer keys into strings,
  // so 1 and "1" look alike here. Tests that depend on either compare the hex too.
  return test_support::run_python(
      "import cbor2,json,sys\nsys.stdout.write(json.dumps(cbor2.loads(bytes.fromhex(sys.argv[1])),sort_keys=True))\n",
      hex(cbor));
}

// A Python literal, not JSON: the single quotes work because the text is spliced into Python
// source, which then encodes the value.
constexpr const char* kStatement = "{'1': {'v': 1, 'i': 6, 'e': 'SELECT * FROM cars'}}";

// `extra` lands after the duration, just before the inner closing brace, so a non-empty one must
// begin with a comma to leave a valid Python dict.
std::string query_kind(const std::string& extra = "") {
  return std::string("{'1': {'r': 'q', 'i': 'requester', 'q': ") + kStatement +
         ", 't': {'secs': 5, 'nanos': 7}" + extra + "}}";
}

TEST(RemoteQueryResponses, EncodeAsTheFixedVectors) {
  const ServiceResponse empty{QuerySucceeded{}};
  const ServiceResponse disabled{ServiceError(Kind::RemoteQueryDisabled)};
  const auto payload = wrap_cbor_envelope(response_cbor(empty));
  // Exact bytes pin the key order, which the sorted JSON below cannot show. This check also goes
  // through the envelope and back, so it proves that wrapping leaves the CBOR unchanged.
  EXPECT_EQ(hex(cbor_of(payload)), "a16131a4617361736169806177806163" "00");
  EXPECT_EQ(hex(response_cbor(disabled)), "a16131a2617361666164f6");
  EXPECT_EQ(decoded_outside(response_cbor(empty)), R"({"1": {"c": 0, "i": [], "s": "s", "w": []}})");
  EXPECT_EQ(decoded_outside(response_cbor(disabled)), R"({"1": {"d": null, "s": "f"}})");
}

TEST(RemoteQueryResponses, SuccessCarriesRowsWarningsAndCountInOrder) {
  types::Value::Object row;
  // Inserted as b, a, _id and expected as _id, a, b, because '_' is 0x5f, 'a' 0x61 and 'b' 0x62.
  // An encoder that kept insertion order would fail.
  row.insert_or_assign("b", types::Value(std::int64_t{2}));
  row.insert_or_assign("a", types::Value("x"));
  row.insert_or_assign("_id", types::Value("doc-1"));
  QuerySucceeded ok;
  ok.items.push_back(row);
  ok.warnings.push_back({LimitedText("first"), types::Value("doc-1")});
  // A warning without a document id still travels with both keys, its 'i' being None, instead of
  // dropping the key.
  ok.warnings.push_back({LimitedText("second"), std::nullopt});
  // The count is sent as given and does not include the listed warnings: two in the list and 3
  // here give 'c' equal to 3, not 5.
  ok.extra_warnings_count = 3;
  const ServiceResponse response{ok};
  const auto cbor = response_cbor(response);
  // Keys in byte order inside the row; the tag first in the success map.
  EXPECT_EQ(test_support::run_python(
                "import cbor2,sys\nv=cbor2.loads(bytes.fromhex(sys.argv[1]))['1']\n"
                "sys.stdout.write(repr((list(v), list(v['i'][0]), v['w'], v['c'])))\n",
                hex(cbor)),
            "(['s', 'i', 'w', 'c'], ['_id', 'a', 'b'], [{'i': 'doc-1', 'd': 'first'}, {'i': None, 'd': 'second'}], 3)");
  auto back = read_response(wrap_cbor_envelope(cbor));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, response);
}

TEST(RemoteQueryResponses, EveryErrorTravelsUnderItsCodeAndReadsBack) {
  struct Case {
    ServiceError error;
    const char* python;
    const char* text;
  };
  // An error with a text sends it as the value under its code, and one without sends None there,
  // so the code key is present either way. Nothing ties this table to the enum: a new Kind is
  // tested only once a row is added for it.
  const Case cases[] = {
      {ServiceError(Kind::Denied, "no"), "{'s': 'f', 'n': 'no'}", "Remote query execution was denied: no"},
      {ServiceError(Kind::DisallowedQueryType, "INSERT"), "{'s': 'f', 'q': 'INSERT'}",
       "Remote query type is disallowed: INSERT"},
      {ServiceError(Kind::Timeout), "{'s': 'f', 't': None}", "Remote query timed out"},
      {ServiceError(Kind::RemoteQueryDisabled), "{'s': 'f', 'd': None}", "Remote query is disabled at target"},
      {ServiceError(Kind::UnsatisfactoryRequesterPermissions), "{'s': 'f', 'p': None}",
       "Requester doesn't have sufficient permissions to perform a remote query"},
      {ServiceError(Kind::MalformedQuery, "x"), "{'s': 'f', 'm': 'x'}", "Remote query x is not well-formed"},
      {ServiceError(Kind::ExecutionError, "boom"), "{'s': 'f', 'e': 'boom'}",
       "Error when executing remote query: boom"},
      {ServiceError(Kind::ResponseTooLong), "{'s': 'f', 'l': None}", "Remote query response is too long"},
      {ServiceError(Kind::ConfigurationError, "p"), "{'s': 'f', 'g': 'p'}",
       "Configuration error for executing remote query: p"},
      {ServiceError(Kind::UnsupportedQueryFormat, "v"), "{'s': 'f', 'u': 'v'}", "Unsupported query format: v"},
      {ServiceError(Kind::CompatibilityError, "c"), "{'s': 'f', 'c': 'c'}", "Remote query compatibility error: c"},
      {ServiceError(Kind::SerializationError, "w"), "{'s': 'f', 'w': 'w'}", "Remote query serialization error: w"},
      {ServiceError(Kind::ReceiveError, "r"), "{'s': 'f', 'r': 'r'}", "Error while receiving remote query: r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    EXPECT_EQ(c.error.message(), c.text);
    const auto cbor = response_cbor(ServiceResponse{c.error});
    // cbor2 writes a dict in insertion order by default, so equal hex also requires 's' to come
    // before the code key.
    const std::string outside = test_support::run_python(
        "import cbor2,sys\nsys.stdout.write(cbor2.dumps({'1': " + std::string(c.python) + "}).hex())\n");
    EXPECT_EQ(hex(cbor), outside);
    auto back = read_response(wrap_cbor_envelope(cbor));
    ASSERT_TRUE(back.has_value()) << back.error();
    // Ends the test here if the answer was read as a success, since the next line dereferences the
    // pointer.
    ASSERT_NE(back->failed(), nullptr);
    EXPECT_EQ(*back->failed(), c.error);
  }
}

TEST(RemoteQueryResponses, LongTextsAreCutOnTheWire) {
  const std::string long_text(600, 'e');
  const ServiceError error(Kind::ExecutionError, long_text);
  ASSERT_TRUE(error.text().has_value());
  // The mark is 16 characters long and counts towards the limit: 484 + 16 = 500. The cut is
  // already visible in the error object, before anything is encoded.
  EXPECT_EQ(error.text()->str(), std::string(484, 'e') + " ... (truncated)");
  const std::string decoded =
      test_support::run_python("import cbor2,sys\nsys.stdout.write(cbor2.loads(bytes.fromhex(sys.argv[1]))['1']['e'])\n",
                               hex(response_cbor(ServiceResponse{error})));
  EXPECT_EQ(decoded, std::string(484, 'e') + " ... (truncated)");
}

TEST(RemoteQueryRequests, ReadFromCborAndJson) {
  // One Python value goes through both encodings, so both readers must accept the same field names
  // and shapes. The trace tells which tag failed.
  for (auto tag : {tlv::TypeTag::CBOR, tlv::TypeTag::JSON}) {
    SCOPED_TRACE(static_cast<int>(tag));
    auto request = read_request(outside_request(query_kind(), tag));
    ASSERT_TRUE(request.has_value()) << request.error().message();
    EXPECT_EQ(request->i, "requester");
    EXPECT_EQ(request->q.e, "SELECT * FROM cars");
    // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(request->t, (RequestDuration{5, 7}));
  }
  // The array forms of the query kind and of the duration; keys in another order; unknown keys.
  auto arrays = read_request(outside_request(std::string("{'1': ['q', 'id', ") + kStatement + ", [1, 2]]}"));
  ASSERT_TRUE(arrays.has_value()) << arrays.error().message();
  EXPECT_EQ(arrays->t, (RequestDuration{1, 2}));
  auto reordered = read_request(outside_request(std::string("{'1': {'t': [0, 0], 'x': 1, 'q': ") + kStatement +
                                                ", 'i': '', 'r': 'q'}}"));
  // The tag 'r' comes last here, so the reader may not count on seeing it before the fields it
  // governs. An empty 'i' and a zero duration are accepted as well.
  EXPECT_TRUE(reordered.has_value());
  // What the requester side writes, the service reads.
  ServiceRequest mine{"me", zql::dto::v1::Statement{}, RequestDuration{3, 0}};
  mine.q.e = "SELECT 1";
  // Both directions are C++ here, so this shows only that writer and reader agree with each other;
  // the forms from Python above tie them to the outside.
  auto round = read_request(write_request(mine));
  ASSERT_TRUE(round.has_value()) << round.error().message();
  EXPECT_EQ(*round, mine);
}

TEST(RemoteQueryRequests, RefusalsNameTheirStep) {
  struct Case {
    std::string python;
    tlv::TypeTag tag;
    Kind kind;
  };
  // An unknown kind under '1' is a compatibility error, even when 'i' has the wrong type, as in
  // the second row. The other rows are serialization errors: another or an additional outer key,
  // no 'r', no 't', a statement under '0', an integer 'i', an array of three items where four are
  // needed, and a foreign type tag.
  const Case cases[] = {
      {"{'1': {'r': 'x'}}", tlv::TypeTag::CBOR, Kind::CompatibilityError},
      {"{'1': {'r': 'x', 'i': 5}}", tlv::TypeTag::JSON, Kind::CompatibilityError},
      {"{'2': {'r': 'x'}}", tlv::TypeTag::CBOR, Kind::SerializationError},
      {"{'1': {'r': 'x'}, '2': 1}", tlv::TypeTag::CBOR, Kind::SerializationError},
      {"{'1': {'i': 'a'}}", tlv::TypeTag::CBOR, Kind::SerializationError},
      {"{'1': {'r': 'q', 'i': 'a', 'q': " + std::string(kStatement) + "}}", tlv::TypeTag::CBOR,
       Kind::SerializationError},
      {"{'1': {'r': 'q', 'i': 'a', 'q': {'0': {}}, 't': [0, 0]}}", tlv::TypeTag::CBOR, Kind::SerializationError},
      {"{'1': {'r': 'q', 'i': 1, 'q': " + std::string(kStatement) + ", 't': [0, 0]}}", tlv::TypeTag::CBOR,
       Kind::SerializationError},
      {"{'1': ['q', 'a', " + std::string(kStatement) + "]}", tlv::TypeTag::CBOR, Kind::SerializationError},
      {query_kind(), tlv::TypeTag::Snappy, Kind::SerializationError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.python);
    auto request = read_request(outside_request(c.python, c.tag == tlv::TypeTag::Snappy ? tlv::TypeTag::CBOR : c.tag));
    if (c.tag == tlv::TypeTag::Snappy) {
      // An envelope whose primary encoding is neither JSON nor CBOR.
      auto plain = outside_request(c.python);
      auto envelope = *tlv::decode_strict(plain);
      // The value is still the CBOR of a valid request and only the type tag differs, so the
      // refusal can come from nothing but the tag. This result replaces the one read above the
      // branch.
      tlv::TLV other(std::nullopt, {tlv::TypeTag::Snappy}, tlv::Value(envelope.value.take()));
      request = read_request(tlv::encode_to_vec(other));
    }
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().kind(), c.kind);
    // Whatever failed to deserialize, the text is the same fixed sentence, so it cannot tell the
    // rows apart. The compatibility text is fixed too.
    if (c.kind == Kind::SerializationError) {
      EXPECT_EQ(request.error().message(), "Remote query serialization error: Failed to deserialize TLV into requested type");
    } else {
      EXPECT_EQ(request.error().message(), "Remote query compatibility error: No-Op message received");
    }
  }
}

TEST(RemoteQueryRequests, DuplicatedKeysAreRefusedInBothEncodings) {
  // Put together entry by entry: encoders of maps cannot repeat a key. Without the second "i"
  // the same bytes are a valid request.
  auto written = [](bool twice) {
    // The map is built by hand: 0xa1 opens the outer map of one pair, and 0xa0 plus the entry
    // count opens the inner one, so four entries give 0xa4 and five give 0xa5. That one-byte head
    // works only up to 23 entries. The argument decides whether the second 'i' goes in.
    return unhex(test_support::run_python(
        std::string("import cbor2,sys\nd=cbor2.dumps\n") + "e=[('r','q'),('i','a')]+([('i','b')] if sys.argv[1]=='1' else [])" +
        "+[('q'," + kStatement + "),('t',[0,0])]\n" +
        "sys.stdout.write((b'\\xa1'+d('1')+bytes([0xa0+len(e)])+b''.join(d(k)+d(v) for k,v in e)).hex())\n",
        twice ? "1" : "0"));
  };
  // The control case: if this one were refused, the refusal of the repeated key below would prove
  // nothing.
  tlv::TLV single(std::nullopt, {tlv::TypeTag::CBOR}, tlv::Value(written(false)));
  EXPECT_TRUE(read_request(tlv::encode_to_vec(single)).has_value());
  tlv::TLV cbor_envelope(std::nullopt, {tlv::TypeTag::CBOR}, tlv::Value(written(true)));
  auto from_cbor = read_request(tlv::encode_to_vec(cbor_envelope));
  ASSERT_FALSE(from_cbor.has_value());
  EXPECT_EQ(from_cbor.error().kind(), Kind::SerializationError);
  // Written as real JSON with double quotes, because no Python stands between this text and the
  // reader; kStatement could not be spliced in here.
  const std::string json = std::string(R"({"1": {"r": "q", "i": "a", "i": "b", "q": {"1": {"v": 1, "i": 6, "e": "SELECT 1"}}, "t": [0, 0]}})");
  tlv::TLV json_envelope(std::nullopt, {tlv::TypeTag::JSON}, tlv::Value(std::vector<std::uint8_t>(json.begin(), json.end())));
  auto from_json = read_request(tlv::encode_to_vec(json_envelope));
  ASSERT_FALSE(from_json.has_value());
  EXPECT_EQ(from_json.error().kind(), Kind::SerializationError);
}

TEST(RemoteQueryRequests, APayloadThatIsNoEnvelopeIsAReceiveError) {
  // With no bytes there is no envelope to decode, which is reported apart from an envelope whose
  // content does not fit. Only the prefix of the message is compared, so the decoder's own wording
  // may change.
  auto request = read_request(std::vector<std::uint8_t>{});
  ASSERT_FALSE(request.has_value());
  EXPECT_EQ(request.error().kind(), Kind::ReceiveError);
  EXPECT_TRUE(request.error().message().starts_with("Error while receiving remote query: "));
}

TEST(RemoteQueryErrors, EveryVariantDisplaysItsOwnText) {
  const auto store_error = store::error::Error::no_write_transaction_active();
  const auto parameter_error = configuration::Error::type_mismatch("m");
  const auto id_error = types::document_id::Error::over_limit(10, 11);
  const auto eval_error = zql_shared::EvalError::internal_func_not_found("f");
  struct Case {
    RemoteExecError error;
    std::string display;
  };
  // Expected texts are put together from the inner errors' own messages, so rewording those does
  // not break this test; only the prefixes are fixed here. A parameter store error and a
  // disallowed query type are displayed without any prefix.
  const Case cases[] = {
      {RemoteExecError::disallowed_query_type("INSERT"), "INSERT"},
      {RemoteExecError::disallowed_method("insert"), "Query engine method insert is not allowed for remote execution"},
      {RemoteExecError::store(store_error), "Error from store while executing remote query: " + store_error.message()},
      {RemoteExecError::query("no such field"), "Query error while executing remote query: no such field"},
      {RemoteExecError::parameter_store(parameter_error), parameter_error.to_string()},
      {RemoteExecError::unsupported_system_collection("x"), "System collection 'x' is not supported"},
      {RemoteExecError::offset_limit_unsupported(), "Offset and limit are not supported for collection scans of store"},
      {RemoteExecError::document_id(id_error), "<store> invalid document id: " + id_error.to_string()},
      {RemoteExecError::system_collection(eval_error), "system collection delete error; " + eval_error.message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    EXPECT_EQ(c.error.message(), c.display);
  }
}

TEST(RemoteQueryErrors, ExecutionErrorsMapToTheirCodes) {
  struct Case {
    RemoteExecError error;
    Kind kind;
    std::string text;
  };
  // The text sent to the requester can differ from the displayed one: a disallowed method sends
  // just "insert", and a store error loses its "Error from store" prefix. A disallowed query type
  // and a parameter store error have codes of their own, while the remaining rows share
  // ExecutionError.
  const Case cases[] = {
      {RemoteExecError::disallowed_query_type("INSERT"), Kind::DisallowedQueryType, "INSERT"},
      {RemoteExecError::disallowed_method("insert"), Kind::ExecutionError, "insert"},
      {RemoteExecError::store(store::error::Error::no_write_transaction_active()), Kind::ExecutionError,
       store::error::Error::no_write_transaction_active().message()},
      {RemoteExecError::parameter_store(configuration::Error::type_mismatch("m")), Kind::ConfigurationError,
       configuration::Error::type_mismatch("m").to_string()},
      {RemoteExecError::offset_limit_unsupported(), Kind::ExecutionError,
       "Offset and limit are not supported for collection scans of store"},
      {RemoteExecError::unsupported_system_collection("x"), Kind::ExecutionError, "System collection 'x' is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    // The same chain of conversions that the service applies when it cannot make the store access.
    const ServiceError mapped = service_error_from(zql::access::AllErrors(to_store_error(c.error)));
    EXPECT_EQ(mapped.kind(), c.kind);
    ASSERT_TRUE(mapped.text().has_value());
    EXPECT_EQ(mapped.text()->str(), c.text);
  }
  const ServiceError engine =
      service_error_from(zql::access::AllErrors(zql::errors::Error::store_failure({}, std::string(600, 'x'))));
  EXPECT_EQ(engine.kind(), Kind::ExecutionError);
  // Errors raised by the engine itself are cut to the same 500 characters, mark included.
  EXPECT_EQ(engine.text()->size(), 500u);
}

}  // namespace
}  // namespace zelto::peer::remote_query
