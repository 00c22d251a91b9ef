// The protocol check of resume preparation, over a real session database: what an earlier
// session stored against what was negotiated now.
#include "sync_docs/machine/negotiating/protocol_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sync_docs/storage/cache.h"
#include "sync_docs/storage/storage_test_support.h"

namespace zelto::sync_docs::machine::negotiating {
namespace {

using metadata::ProtocolMeta;
using metadata::UnvalidatedProtocolFlag;
using protocol::ProtocolFlag;
using protocol::ProtocolFlags;
using protocol::ProtocolVersion;

// Builds flags from plain names without validating them, so that a name this build does not know,
// such as "frobnicate", can be stored as well.
std::vector<UnvalidatedProtocolFlag> stored_flags(std::vector<std::string> names) {
  std::vector<UnvalidatedProtocolFlag> out;
  for (auto& n : names) out.push_back({std::move(n)});
  return out;
}

// The text an IrrecoverableSession reset carries, or what else came out.
std::string reset_text(const error::ResetRequired& r) {
  // Any other kind of reset yields a marked debug string, which cannot equal an expected text and
  // shows in the failure output what came out instead.
  if (const auto* i = r.get_if<error::ResetRequired::IrrecoverableSession>()) return error::message_of(i->error);
  return "not irrecoverable: " + r.debug();
}

// Runs the check against `storage`, which the test assigns anew for each case before it calls
// store() and then check(). Both helpers open their own transactions on it, so they communicate
// only through what has been committed.
class NegotiatingProtocolCheck : public ::testing::Test {
 protected:
  // An empty meta writes nothing at all, which is how the first-session case differs from a stored
  // meta that merely lacks a version.
  void store(std::optional<ProtocolMeta> meta) {
    if (!meta) return;
    bool ok = env.run([&]() -> runtime::Task<bool> {
      auto txn = co_await storage->metadata()->write_transaction();
      if (!txn) co_return false;
      auto stored = co_await metadata::set_protocol_meta(*txn, *meta);
      if (!stored) co_return false;
      // The commit is what makes the meta visible to the separate transaction that check() opens;
      // a failure at any step turns into false and fails the assertion below.
      co_return (co_await txn->commit()).has_value();
    }());
    ASSERT_TRUE(ok);
  }

  // The check's outcome ("" for success) and the protocol meta stored afterwards (committed).
  std::pair<std::string, std::optional<ProtocolMeta>> check(ProtocolVersion v, const ProtocolFlags& local,
                                                            const ProtocolFlags& remote) {
    // The lambda captures the arguments by reference. That holds because env.run hands back the
    // finished result, so the coroutine is done before check() returns.
    return env.run([&]() -> runtime::Task<std::pair<std::string, std::optional<ProtocolMeta>>> {
      std::string outcome;
      {
        // The write transaction sits in a block of its own so that it is destroyed before the read
        // transaction opens. The commit is attempted after a reset as well as after success.
        auto txn = co_await storage->metadata()->write_transaction();
        if (!txn) co_return std::pair{std::string("no transaction"), std::optional<ProtocolMeta>{}};
        auto checked = co_await check_protocol(*txn, v, local, remote);
        if (!checked) {
          // A null pointer here means the failure was not a reset at all. The "plain error: "
          // prefix keeps such a failure from matching an expected reset text.
          const auto* r = checked.error().reset_required();
          outcome = r ? reset_text(*r) : "plain error: " + checked.error().message();
        }
        (void)co_await txn->commit();
      }
      auto read = co_await storage->metadata()->read_transaction();
      if (!read) co_return std::pair{std::string("no read transaction"), std::optional<ProtocolMeta>{}};
      auto meta = co_await metadata::get_protocol_meta(*read);
      // A failed read is folded into "nothing stored". A case that should resume still fails then,
      // because it expects a meta to be present.
      co_return std::pair{outcome, meta ? *meta : std::nullopt};
    }());
  }

  storage::testing::StorageEnv env;
  std::shared_ptr<storage::ClaimableSessionStorage> storage;
};

TEST_F(NegotiatingProtocolCheck, StoredProtocolAgainstNegotiated) {
  // Local has no_v2 but not no_v3, so a stored no_v3 counts as removed. Remote has only ds509_fix,
  // so a stored accepts_arkv_diffs does too.
  const ProtocolFlags local{ProtocolFlag::NoV2, ProtocolFlag::Ds509Fix};
  const ProtocolFlags remote{ProtocolFlag::Ds509Fix};
  struct Case {
    const char* name;
    std::optional<ProtocolMeta> stored;
    ProtocolVersion now;
    ProtocolFlags local, remote;
    std::string outcome;  // "" = resumes
  };
  // Takes the version as a raw number, since values such as 12 and 30 have to reach the check
  // without being a supported ProtocolVersion.
  auto meta = [](std::optional<std::uint64_t> v, std::vector<std::string> l, std::vector<std::string> r) {
    return ProtocolMeta{v, stored_flags(std::move(l)), stored_flags(std::move(r))};
  };
  // The version cases leave the stored flags empty so that only the version can cause the reset.
  // In "local checked before remote" both sides have lost a flag, and the expected text names the
  // local no_v3, which pins the order. The prefer_ovl and ds509_fix case shows that flags outside
  // must_still_hold may disappear freely.
  const std::vector<Case> cases{
      {"first session", std::nullopt, ProtocolVersion::V27, local, remote, ""},
      {"same version and flags", meta(27, {"no_v2", "ds509_fix"}, {"ds509_fix"}), ProtocolVersion::V27, local, remote,
       ""},
      {"no stored version", meta(std::nullopt, {}, {}), ProtocolVersion::V27, local, remote,
       "Detected a possible protocol upgrade. Prior connection did not store protocol version. Resetting session as "
       "a precaution."},
      {"version 12", meta(12, {}, {}), ProtocolVersion::V27, local, remote,
       "Session previously used a protocol version (12) that is no longer supported by the current software. This "
       "likely means that the local peer's version of Zelto has changed drastically since last syncing."},
      {"version 30", meta(30, {}, {}), ProtocolVersion::V27, local, remote,
       "Session previously used a protocol version (30) that is not yet supported by the current software. This "
       "likely means that the local peer has downgraded its version of Zelto since last syncing."},
      {"upgrade 26 to 27", meta(26, {}, {}), ProtocolVersion::V27, local, remote,
       "Detected a protocol upgrade in stored replication metadata (old version: 26, new version: 27)."},
      {"downgrade 27 to 26", meta(27, {}, {}), ProtocolVersion::V26, local, remote,
       "Detected a protocol downgrade in stored replication metadata (old version: 27, new version: 26). This likely "
       "means that the remote peer has downgraded its version of Zelto since last syncing."},
      {"local no_v3 removed", meta(27, {"no_v3"}, {}), ProtocolVersion::V27, local, remote,
       "Protocol flag no_v3 removed since previous connection"},
      {"remote accepts_arkv_diffs removed", meta(27, {}, {"accepts_arkv_diffs"}), ProtocolVersion::V27, local, remote,
       "Protocol flag accepts_arkv_diffs removed since previous connection"},
      {"local checked before remote", meta(27, {"no_v3"}, {"no_v2"}), ProtocolVersion::V27, ProtocolFlags{},
       ProtocolFlags{}, "Protocol flag no_v3 removed since previous connection"},
      {"prefer_ovl and ds509_fix dropped", meta(27, {"prefer_ovl", "ds509_fix"}, {"prefer_ovl"}), ProtocolVersion::V27,
       ProtocolFlags{}, ProtocolFlags{}, ""},
      {"no_v2 held by no_v3", meta(27, {"no_v2"}, {}), ProtocolVersion::V27, ProtocolFlags{ProtocolFlag::NoV3},
       ProtocolFlags{}, ""},
      {"flags added since", meta(27, {}, {}), ProtocolVersion::V27, local, remote, ""},
      {"unknown stored flag", meta(27, {"ds509_fix", "frobnicate"}, {}), ProtocolVersion::V27, local, remote,
       "Unrecognized protocol flag frobnicate stored in prior connection; protocol change is assumed to require "
       "session reset"},
  };
  // The loop variable has to be a reference into `cases`, because the peer number below comes from
  // its address.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A session storage of its own per case: one remote peer each.
    storage::CachedSession fresh = storage::CachedSession::make_default();
    // The peer is 100 plus the position of the case, so the first case uses 100 and the fourteenth
    // 113, which still fits in a uint8_t. No case can then see the meta another one stored.
    auto cfg = env.config(std::nullopt, storage::testing::peer(static_cast<std::uint8_t>(100 + (&c - cases.data()))));
    auto opened = env.open(fresh, cfg);
    ASSERT_TRUE(opened.has_value());
    // Has to be set before store() and check(), which both reach the database through this member.
    storage = *opened;
    store(c.stored);
    auto [outcome, after] = check(c.now, c.local, c.remote);
    EXPECT_EQ(outcome, c.outcome);
    // The stored meta is compared only when the session resumes. The expected value is built from
    // the current version and flags, so a case that dropped flags must also have lost them from
    // storage.
    if (c.outcome.empty()) {
      // A resumed session stores what it runs with now.
      EXPECT_EQ(after, ProtocolMeta::from_validated(c.now, c.local, c.remote));
    }
  }
}

}  // namespace
}  // namespace zelto::sync_docs::machine::negotiating
