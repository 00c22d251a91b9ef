/*
 * The tests here drive two parts of the C interface: the constructor that takes a passphrase, and
 * the older write transaction handle. An instance is built through make in a temporary directory
 * of the test, and the error text is read back with take_message. The order inside a test matters,
 * because later steps reopen a directory or reuse a handle that earlier steps left in a known
 * state.
 */
#include <gtest/gtest.h>

#include <string>

#include "auth/identity_config.h"
#include "ffi/errors/last_error.h"
#include "ffi/identity/identity_config.h"
#include "ffi/store/legacy/transactions.h"
#include "test_support/temp_dir.h"
#include "zelto.h"

namespace zelto::ffi {
namespace {

IdentityConfig_t* playground() {
  return reinterpret_cast<IdentityConfig_t*>(
      new ::IdentityConfig{auth::identity_config::OfflinePlaygroundIdentityConfig{}});
}

// Yields an empty string when no message is pending, so a test can stream the result or check that
// it is non-empty.
std::string take_message() {
  auto m = take_thread_local_error_message();
  return m ? std::string(m->view()) : std::string();
}

struct Made {
  Zelto_t* zelto;
  std::int32_t status;
};

Made make(const std::filesystem::path& dir, const char* passphrase) {
  // Starts at a value the tests do not expect, so an expected 0 shows that the constructor wrote
  // the status.
  std::int32_t status = -7;
  Zelto_t* z = zelto_experimental_make_with_passphrase(dir.c_str(), playground(), passphrase, &status);
  return {z, status};
}

TEST(PassphraseConstructor, StatusesTellAMissingAWrongAndAnExtraneousPassphraseApart) {
  test_support::TempDir root;
  const auto encrypted = root.path() / "encrypted";
  const auto plain = root.path() / "plain";

  Made first = make(encrypted, "correct horse");
  ASSERT_NE(first.zelto, nullptr) << take_message();
  EXPECT_EQ(first.status, 0);
  EXPECT_TRUE(zelto_is_encrypted(first.zelto));
  // Freed before the same directory is opened again, so the next two attempts differ from this one
  // in the passphrase alone.
  zelto_free(first.zelto);

  Made missing = make(encrypted, nullptr);
  EXPECT_EQ(missing.zelto, nullptr);
  EXPECT_EQ(missing.status, 0x2000003);
  EXPECT_FALSE(take_message().empty());

  Made wrong = make(encrypted, "battery staple");
  EXPECT_EQ(wrong.zelto, nullptr);
  EXPECT_EQ(wrong.status, 0x2000001);
  take_message();

  Made unencrypted = make(plain, nullptr);
  ASSERT_NE(unencrypted.zelto, nullptr) << take_message();
  EXPECT_FALSE(zelto_is_encrypted(unencrypted.zelto));
  zelto_free(unencrypted.zelto);

  Made extraneous = make(plain, "correct horse");
  EXPECT_EQ(extraneous.zelto, nullptr);
  EXPECT_EQ(extraneous.status, 0x2000002);
  take_message();
}

TEST(OlderTransactionHandle, ServesOneCallAtATimeAndRefusesTheSecond) {
  test_support::TempDir root;
  Made made = make(root.path() / "db", nullptr);
  ASSERT_NE(made.zelto, nullptr) << take_message();
  auto opened = zelto_write_transaction(made.zelto, nullptr);
  ASSERT_EQ(opened.status_code, 0);
  const auto& handle = static_cast<const legacy::TransactionHandle<legacy::WriteTxn>&>(*opened.txn);
  {
    auto first = legacy::lock_uncontended(handle, std::string_view("insert"));
    ASSERT_TRUE(first.has_value());
    // The first lock lives until the block ends, on this same thread. The second attempt must
    // therefore fail at once, since waiting could not end.
    auto second = legacy::lock_uncontended(handle, std::string_view("insert"));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().code(), FfiErrorCode::StoreDatabase);
    // Commit meets the handle in use: it fails and leaves the handle to the call that holds it.
    EXPECT_EQ(zelto_write_transaction_commit(made.zelto, opened.txn), -1);
    // A search backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(take_message().rfind("The transaction is in use by another call", 0), 0u);
  }
  // Released: usable again, and the commit goes through.
  EXPECT_EQ(zelto_write_transaction_commit(made.zelto, opened.txn), 0);
  zelto_free(made.zelto);
}

}  // namespace
}  // namespace zelto::ffi
