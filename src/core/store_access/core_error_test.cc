/*
 * Checks the kinds and texts of CoreError and its two converters. One table drives a case per
 * variant through kind() and message(); the other tests convert foreign errors and look into the
 * resulting store error. Expected texts are mostly built from the source error's own message, so
 * the prefixes are pinned here and not the wording behind them.
 */
#include "core/store_access/core_error.h"

#include <gtest/gtest.h>

namespace zelto::core::store_access {
namespace {

TEST(CoreError, DisplayTexts) {
  struct Case {
    CoreError error;
    CoreError::Kind kind;
    std::string text;
  };
  // The factories take their argument by value, so these three stay usable for building the
  // expected texts.
  const auto store = store::error::Error::database_message("disk gone");
  const auto eval = zql_shared::EvalError::internal_execution_error("boom");
  const auto param = configuration::Error::unknown_parameter("nope");
  const Case cases[] = {
      {CoreError::store(store), CoreError::Kind::Store, "<store> " + store.message()},
      {CoreError::no_transaction(), CoreError::Kind::NoTransaction, "<store> No transaction"},
      {CoreError::eval(eval), CoreError::Kind::Eval, "<zql> " + eval.message()},
      {CoreError::prepare_unsupported("no PREPARE here"), CoreError::Kind::PrepareUnsupported, "no PREPARE here"},
      {CoreError::unsupported("peers"), CoreError::Kind::Unsupported, "unsupported system collection: peers"},
      {CoreError::parameter(param), CoreError::Kind::Parameter, param.to_string()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.message(), c.text);
  }
  // Fixes one inner text literally; the Eval case above only compares the message with itself
  // behind a prefix.
  EXPECT_EQ(eval.message(), "ZQL Internal execution error: boom");
}

TEST(CoreError, DocumentIdErrorBecomesAFreeTextStoreError) {
  const auto id_error = types::document_id::Error::over_limit(256, 300);
  const auto e = CoreError::from_document_id_error(id_error);
  ASSERT_EQ(e.kind(), CoreError::Kind::Store);
  ASSERT_NE(e.store_error(), nullptr);
  EXPECT_EQ(e.store_error()->kind(), store::error::Error::Kind::OtherError);
  EXPECT_EQ(e.message(), "<store> " + e.store_error()->message());
  EXPECT_NE(e.message().find(id_error.debug()), std::string::npos) << e.message();
}

TEST(CoreError, StoreQueryErrorsBecomeStoreErrors) {
  namespace query = lume_peer_store::query;
  const auto store = store::error::Error::database_message("disk gone");
  const auto wrapped = CoreError::from_query_error(query::Error::store(store));
  // Stops here on another kind, for which store_error() is null and the next line would
  // dereference it.
  ASSERT_EQ(wrapped.kind(), CoreError::Kind::Store);
  EXPECT_EQ(wrapped.store_error()->kind(), store.kind());
  EXPECT_EQ(wrapped.message(), "<store> " + store.message());

  // Neither of these wraps a store error, so both take the fallback that keeps only the display
  // text.
  for (const auto& other : {query::Error::not_found(), query::Error::other("observers only support selects")}) {
    const auto e = CoreError::from_query_error(other);
    ASSERT_EQ(e.kind(), CoreError::Kind::Store);
    EXPECT_EQ(e.store_error()->kind(), store::error::Error::Kind::OtherError);
    EXPECT_EQ(e.message(), "<store> " + store::error::Error::other(store::error::dyn_error(other.message())).message());
    EXPECT_NE(e.message().find(other.message()), std::string::npos) << e.message();
  }
}

}  // namespace
}  // namespace zelto::core::store_access
