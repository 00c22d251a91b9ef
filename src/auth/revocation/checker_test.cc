/*
 * Checks the two free functions behind the revocation check, without a storage or a handshake. One
 * table compares the serialized identity context with expected JSON, the other runs filters
 * against a full and an empty context built by the same function.
 */
#include "auth/revocation/checker.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "auth/keys/signed_info.h"
#include "types/value/value_json.h"

namespace zelto::auth::revocation {
namespace checker_test {

// Wraps any text as signed metadata, valid JSON or not. A fresh random key per call is enough,
// because build_identity_context decodes the metadata without verifying its signature.
std::vector<std::uint8_t> metadata_of(std::string json) {
  auto key = keys::LocalPeerKey::random();
  return keys::SignedInfo::from_unsigned_payload(std::vector<std::uint8_t>(json.begin(), json.end()), key,
                                                 keys::SignaturePurpose::IdentityServiceInfo)
      .to_encoded_vec();
}

TEST(RevocationIdentityContext, HoldsWhatTheIdentityCarries) {
  struct Case {
    std::optional<std::string> user;
    std::optional<std::vector<std::uint8_t>> metadata;
    std::string json;
  };
  // Unusable metadata must drop its own key and nothing else, as the "bob" row shows. The expected
  // texts have their keys in sorted order, although the input writes "org" before "level".
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "{}"},
      {"alice", std::nullopt, R"({"userID":"alice"})"},
      {"alice", metadata_of(R"({"org":"acme","level":3})"),
       R"({"identityServiceMetadata":{"level":3,"org":"acme"},"userID":"alice"})"},
      {std::nullopt, metadata_of("[1,2]"), "{}"},
      {std::nullopt, metadata_of("not json"), "{}"},
      {"bob", std::vector<std::uint8_t>{0xff, 0x00, 0x13}, R"({"userID":"bob"})"},
  };
  for (const auto& c : cases) {
    const auto context = build_identity_context(c.user, c.metadata);
    EXPECT_EQ(boost::json::serialize(types::to_json_value(context)), c.json);
  }
}

TEST(RevocationFilter, EvaluatesOneExpressionOverTheContext) {
  const auto context = build_identity_context("alice", metadata_of(R"({"org":"acme","level":3,"tags":["a","b"]})"));
  const auto empty = build_identity_context(std::nullopt, std::nullopt);
  struct Case {
    std::string filter;
    const types::Value* context;
    int expected;  // 1 true, 0 false, -1 error
  };
  // With no user id, comparing `userID` is false and not an error, while IS MISSING is true. The
  // -1 rows cover incomplete input, trailing text, a whole statement and an open string.
  const std::vector<Case> cases = {
      {"userID = 'alice'", &context, 1},
      {"userID = 'bob'", &context, 0},
      {"userID = 'alice'", &empty, 0},
      {"identityServiceMetadata.org = 'acme' AND identityServiceMetadata.level > 2", &context, 1},
      {"identityServiceMetadata.level >= 4", &context, 0},
      {"userID IS MISSING", &empty, 1},
      {"true", &empty, 1},
      {"userID", &context, 0},  // a text is not the boolean true
      {"userID =", &context, -1},
      {"userID = 'alice' garbage", &context, -1},
      {"SELECT * FROM x", &context, -1},
      {"'unterminated", &context, -1},
  };
  for (const auto& c : cases) {
    auto r = evaluate_revocation_filter(c.filter, *c.context);
    if (c.expected < 0) {
      EXPECT_FALSE(r.has_value()) << c.filter;
      // The shared prefix is all that is checked, so a row does not pin down whether parsing or
      // compiling refused the filter.
      if (!r) { EXPECT_TRUE(r.error().starts_with("Failed to ")) << r.error(); }
    } else {
      // ASSERT leaves the test here on an error, so the line below does not dereference an
      // expected that holds no value.
      ASSERT_TRUE(r.has_value()) << c.filter << ": " << r.error();
      EXPECT_EQ(*r, c.expected == 1) << c.filter;
    }
  }
}

}  // namespace checker_test
}  // namespace zelto::auth::revocation
