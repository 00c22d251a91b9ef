/*
 * Runs the entry into the Disabled state against a real storage environment and checks what can be
 * seen from outside: the counter, the message for the remote, the erased records and files, the
 * status, the claim and the log lines. Each test builds its own environment, enters the state
 * through it and then reads the effects back. The last test makes the clear fail to cover the
 * error path of the entry.
 */
#include "sync_docs/machine/disabled/disabled.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sync_docs/machine/resetting/recovery_test_support.h"

namespace zelto::sync_docs::machine::disabled {
namespace {

using namespace recovery_testing;
using error::DisableRequired;
using limited_text::LimitedText;

constexpr std::string_view kTarget = "zelto_sync_docs::machine::disabled";
const auto& kDisables = diagnostics::sync_metrics::SESSION_DISABLES_INFO;

DisableCause local(DisableRequired d) { return DisableCause{std::move(d)}; }
DisableCause remote(std::string_view reason) { return DisableCause{LimitedText(reason)}; }

// Tells three outcomes apart: no message gives nullopt, a Disable gives its reason, and another
// message gives a text that names it, so a failed comparison prints what was sent instead.
std::optional<std::string> sent_reason(const std::optional<DocMessage>& m) {
  if (!m) return std::nullopt;
  const auto* d = m->get_if<message::DisablePayload>();
  return d ? d->reason.str() : "not a Disable: " + m->debug();
}

// Every cause: its counter label, the one Disable it sends (none for the remote's), nothing after.
TEST(DisabledCauses, CountedByLabelAndToldOnce) {
  RecoveryEnv env;
  MetricsCapture metrics;
  // Used in both the cause and the expected text below, which runs through the same truncation, so
  // the case does not depend on the value of the limit.
  const std::string long_collection(600, 'c');
  struct Case {
    DisableCause cause;
    std::string label;
    // Nullopt means that nothing may be sent, as in the remote case.
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {local(DisableRequired::UnsatisfiableQuery{error::dyn_error("no index")}), "unsatisfiable_query",
       "Unsatisfiable query: no index"},
      {local(DisableRequired::HardDatabaseLimitExceeded{error::dyn_error("full")}), "hard_database_limit_exceeded",
       "Hard database limit exceeded: full"},
      {local(DisableRequired::uncompilable_permission("cars", error::dyn_error("bad"))), "uncompilable_subscription",
       "unable to compile permissions for cars: bad"},
      {local(DisableRequired::uncompilable_query("a ==", error::dyn_error("bad"))), "uncompilable_subscription",
       "unable to compile query \"a ==\": bad"},
      {local(DisableRequired::UnsupportedSubscription{error::dyn_error("record")}), "unsupported_subscription",
       "ZQL subscription query is not supported in this peer version"},
      {local(DisableRequired::IdFilterCapacityExceeded{error::dyn_error("capacity 10 exceeded")}),
       "id_filter_capacity_exceeded", "capacity 10 exceeded"},
      {local(DisableRequired::TransactionTooLarge{"cars", "\"d1\""}), "transaction_too_large",
       "Transaction too large: collection=cars, document_id=\"d1\""},
      // A reason built from local data is capped before it travels.
      {local(DisableRequired::TransactionTooLarge{long_collection, "d"}), "transaction_too_large",
       LimitedText::truncate_if_necessary("Transaction too large: collection=" + long_collection + ", document_id=d")},
      {remote("whatever the remote says"), "remote_disable", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(metric_label(c.cause), c.label);
    // Two labels occur twice in the table ("uncompilable_subscription" and
    // "transaction_too_large"), so the check is on growth by one and not on an absolute count.
    const auto before = counter(metrics, kDisables, c.label);
    // The state lives for one round of the loop. Its end frees the claim, which lets the next
    // round enter with the same environment.
    auto entered = env.run(DisabledState::enter(env.inner(ProtocolVersion::V27), c.cause));
    ASSERT_TRUE(entered.has_value()) << entered.error().message();
    EXPECT_EQ(counter(metrics, kDisables, c.label), before + 1);
    EXPECT_EQ(entered->has_pending_message(), c.reason.has_value());
    // Covers both kinds of cause: a local one compares the reason texts, the remote one compares
    // nullopt with nullopt.
    EXPECT_EQ(sent_reason(entered->next_message(4096)), c.reason);
    if (c.reason) {
      EXPECT_LE(c.reason->size(), LimitedText::kLimit);
    }
    // Taking the message has to clear the flag too, since the machine's readiness is derived from
    // it.
    EXPECT_FALSE(entered->has_pending_message());
    EXPECT_EQ(entered->next_message(4096), std::nullopt);
  }
}

// A local disable erases what is kept for the remote, shows "Disabled" while it lives and keeps
// the claim, so no other session with the remote starts; ending it lets go of both.
TEST(DisabledEntry, ErasesTheStorageAndHoldsTheClaim) {
  RecoveryEnv env;
  env.fill_storage();
  // Shows that there is something to erase; without this the zero counts after the entry would
  // prove nothing.
  ASSERT_EQ(env.stored_records(true), 1u);
  ASSERT_EQ(env.update_files(), 2u);
  LogCapture logs{std::string(kTarget)};
  {
    // The inner block bounds the life of the state, so that the status and the claim can be
    // checked both while it exists and after it is destroyed.
    auto entered = env.run(DisabledState::enter(env.inner(ProtocolVersion::V27),
                                                local(DisableRequired::UnsupportedSubscription{error::dyn_error("r")})));
    ASSERT_TRUE(entered.has_value());
    EXPECT_EQ(env.stored_records(), 0u);
    EXPECT_EQ(env.update_files(), 0u);
    EXPECT_EQ(env.status(), storage::SyncSessionStatus::Disabled);
    EXPECT_FALSE(env.claim_is_free());
    // The debug form reads the pending flag: true here, false once the message below has been
    // taken.
    EXPECT_EQ(entered->debug(), "DisabledState { has_pending_message: true }");
    (void)entered->next_message(1024);
    EXPECT_EQ(entered->debug(), "DisabledState { has_pending_message: false }");
  }
  EXPECT_EQ(env.status(), storage::SyncSessionStatus::NotConnected);
  EXPECT_TRUE(env.claim_is_free());
  // The whole list is compared, so a further captured line from taking the message or from ending
  // the state would fail the test as well.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "WARN replication has been disabled by the local peer error=UnsupportedSubscription(\"r\")",
                              "DEBUG erasing all replication metadata",
                          }));
}

TEST(DisabledEntry, RemoteDisableErasesAndSendsNothing) {
  RecoveryEnv env;
  env.fill_storage();
  LogCapture logs{std::string(kTarget)};
  // Entered with V15 where the other tests use V27; the entry itself does not look at the version.
  auto entered = env.run(DisabledState::enter(env.inner(ProtocolVersion::V15), remote("stop \"now\"")));
  ASSERT_TRUE(entered.has_value());
  EXPECT_EQ(env.stored_records(), 0u);
  EXPECT_EQ(env.update_files(), 0u);
  EXPECT_EQ(entered->debug(), "DisabledState { has_pending_message: false }");
  EXPECT_EQ(entered->next_message(1024), std::nullopt);
  // The reason is logged as a quoted field: the quotes around the word now come out with a
  // backslash before each.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "WARN replication has been disabled by the remote peer reason=\"stop \\\"now\\\"\"",
                              "DEBUG erasing all replication metadata",
                          }));
}

TEST(DisabledMessages, EverythingReceivedIsDropped) {
  RecoveryEnv env;
  auto entered = env.run(DisabledState::enter(env.inner(ProtocolVersion::V27),
                                              local(DisableRequired::TransactionTooLarge{"c", "d"})));
  ASSERT_TRUE(entered.has_value());
  // Six messages of different kinds go in one after another, and the flag is checked after each,
  // so a failure points to the message that caused it.
  for (const auto& m : {ack(3), nack(3), update_chunk(3), update_canceled(3), reset_message(4), disable_message("x")}) {
    SCOPED_TRACE(m.debug());
    entered->receive_message(m);
    // The pending Disable stays pending: nothing received replaces or cancels it.
    EXPECT_TRUE(entered->has_pending_message());
  }
  // After all six the reason is still the one made at entry: collection c and document d.
  EXPECT_EQ(sent_reason(entered->next_message(1024)), "Transaction too large: collection=c, document_id=d");
  // Once the Disable is taken, a further message from the remote does not bring it back.
  entered->receive_message(reset_message(5));
  EXPECT_EQ(entered->next_message(1024), std::nullopt);
  EXPECT_EQ(env.status(), storage::SyncSessionStatus::Disabled);
}

// The update-file directory gone from under the open database: the clear fails, the status is
// "Not Connected" again and the claim is free for a later session.
TEST(DisabledEntry, FailingClearReleasesTheClaim) {
  RecoveryEnv env;
  MetricsCapture metrics;
  const auto before = counter(metrics, kDisables, "unsupported_subscription");
  // Built while the directory is still in place, so that the failure comes from the clear and not
  // from the set-up.
  auto inner = env.inner(ProtocolVersion::V27);
  const auto dir = env.side.root() / env.side.config->blob_dir();
  std::filesystem::rename(dir, dir.string() + ".moved");
  auto entered =
      env.run(DisabledState::enter(std::move(inner), local(DisableRequired::UnsupportedSubscription{error::dyn_error("r")})));
  // Moved back ahead of the assertions: a failing ASSERT returns at once and would leave the
  // directory under the wrong name.
  std::filesystem::rename(dir.string() + ".moved", dir);
  ASSERT_FALSE(entered.has_value());
  EXPECT_EQ(entered.error().kind(), error::Error::Kind::UnexpectedFailure) << entered.error().message();
  // The result holds only an error here, so the release must have happened inside the entry.
  EXPECT_EQ(env.status(), storage::SyncSessionStatus::NotConnected);
  EXPECT_TRUE(env.claim_is_free());
  // The count comes first in the entry, so a disable whose clear fails is still counted, and just
  // once.
  EXPECT_EQ(counter(metrics, kDisables, "unsupported_subscription"), before + 1);
}

}  // namespace
}  // namespace zelto::sync_docs::machine::disabled
