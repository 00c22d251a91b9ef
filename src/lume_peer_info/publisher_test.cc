// The publisher on the virtual clock, over a document store and a system information in memory:
// when it writes, what it writes, and what its switches and failures change.
#include "lume_peer_info/publisher.h"

#include <gtest/gtest.h>

#include "backend_in_memory/backend.h"
#include "backend_in_memory/flaky_backend_test_support.h"
#include "configuration/host_test_support.h"
#include "logging/test_sink.h"
#include "lume_peer_store/collection/collection.h"
#include "metrics/test_registry.h"
#include "shutdown/coordinated_shutdown.h"
#include "system_info/system_info.h"
#include "types/value/value_json.h"

namespace zelto::lume_peer_info::publish {
namespace {

using namespace std::chrono_literals;
using types::Value;

// The publisher writes under this id and the helpers below read by it, so both sides have to use
// the same text.
constexpr std::string_view kPeerId = "pkAocCgkMCTD2ii9zgqVJmt5pyLwZRc9ouhHtVQLBNK83HvUprZqf2";

// Runs the publisher against in-memory parts on a virtual clock: `vt.run` drives a coroutine to
// its result and `vt.advance` moves time, so waits of minutes cost none. Starting the publisher is
// left to each test, which lets a test change a parameter or shut the system information down
// first.
class PublisherTest : public ::testing::Test {
 protected:
  PublisherTest() {
    auto info = host_.vt.run(system_info::SystemInfo::over_backend(backend_in_memory::Backend::create(), host_.registry));
    EXPECT_TRUE(info.has_value());
    // Registered because the publisher hands its build only the registry; the build has to find
    // the system information there.
    info_.emplace(std::move(*info));
    (void)host_.registry.register_service(*info_);
    // The store is opened over `flaky_`, which the fixture also keeps, so a test can make commits
    // fail after the store is open.
    auto store = host_.vt.run(PeerStore::open_with_backend(flaky_, 7, host_.registry, keep_.new_weak_keepalive()));
    EXPECT_TRUE(store.has_value()) << store.error().message();
    store_.emplace(std::move(*store));
  }
  // The publisher stops first, while the system information its build reads is still open. The
  // test of a failed build has already shut the latter down, so there this is a second shutdown.
  ~PublisherTest() override {
    if (publisher_) (void)host_.vt.run(publisher_->shutdown());
    (void)host_.vt.run(info_->shutdown());
  }

  void start() {
    auto started = LumePeerInfoPublisher::start(host_.registry, *store_, kPeerId);
    ASSERT_TRUE(started.has_value());
    publisher_.emplace(std::move(*started));
  }

  // The stored document, untyped, or null when there is none.
  Value stored() {
    // The lambda captures nothing and takes the store as a parameter, so the coroutine's own frame
    // holds what it uses across suspensions.
    return host_.vt.run([](PeerStore store) -> runtime::Task<Value> {
      auto collection = lume_peer_store::traits::collection(store, kLumePeerInfoCollection);
      auto txn = co_await store.read_transaction();
      // A failed lookup or transaction gives null too, the same as a missing document.
      if (!collection || !txn) co_return Value::null();
      const auto id = types::DocumentId::from_trusted_str(kPeerId);
      auto doc = co_await collection->get(*txn, id);
      if (!doc || !*doc) co_return Value::null();
      co_return (*doc)->to_untyped_value_with_id_transient();
    }(*store_));
  }

  // The stored document of `store`, when there is one.
  using StoredDocument = zelto::store::document::Document;
  // Returns the document itself, not its untyped value, because comparing changed paths needs two
  // documents.
  std::optional<StoredDocument> stored_document(PeerStore of) {
    return host_.vt.run([](PeerStore s) -> runtime::Task<std::optional<StoredDocument>> {
      auto collection = lume_peer_store::traits::collection(s, kLumePeerInfoCollection);
      auto txn = co_await s.read_transaction();
      if (!collection || !txn) co_return std::nullopt;
      auto doc = co_await collection->get(*txn, types::DocumentId::from_trusted_str(kPeerId));
      if (!doc || !*doc) co_return std::nullopt;
      co_return std::move(**doc);
    }(std::move(of)));
  }

  // Members are destroyed in reverse order, so the publisher goes before the store and the system
  // information, and the host goes last.
  configuration::test_host::VirtualHost host_;
  shutdown::ShutdownCompletionHandle keep_;
  // The store's backend: in memory, failing what a case asks for.
  std::shared_ptr<backend_in_memory::testing::FlakyBackend> flaky_ =
      std::make_shared<backend_in_memory::testing::FlakyBackend>();
  std::optional<system_info::SystemInfo> info_;
  std::optional<PeerStore> store_;
  std::optional<LumePeerInfoPublisher> publisher_;
};

TEST_F(PublisherTest, FirstWithinEightSecondsThenEveryInterval) {
  start();
  // The shortest first delay is 2 seconds, so nothing can be due yet.
  host_.vt.advance(1s);
  EXPECT_EQ(stored(), Value::null());
  // Eight seconds in total, the longest first delay: the first attempt has run whichever delay was
  // drawn.
  host_.vt.advance(7s);
  EXPECT_EQ(publisher_->publish_count(), 1u);
  const Value doc = stored();
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(*doc.get_field("_id"), Value(std::string(kPeerId)));
  EXPECT_EQ(*doc.get_field("version"), Value::u64(1));
  // Checks only that the field is a boolean; either value passes.
  EXPECT_EQ(doc.get_field("store")->get_field("truncated")->is_bool(), true);

  // A new interval applies from the next wait on; the one running keeps its length.
  ASSERT_TRUE(host_.params->set<configuration::Seconds>("lume_peer_info_publish_interval_secs", {60}).has_value());
  // With a first attempt at 2 to 8 seconds and a 300 second wait running, the second is due at 302
  // to 308. The clock now reaches 298, just short of it, and the next step reaches 308. The third
  // follows 60 seconds after the second, at 362 to 368, and the last step ends at 368.
  host_.vt.advance(290s);
  EXPECT_EQ(publisher_->publish_count(), 1u);
  host_.vt.advance(10s);
  EXPECT_EQ(publisher_->publish_count(), 2u);
  host_.vt.advance(60s);
  EXPECT_EQ(publisher_->publish_count(), 3u);
}

TEST_F(PublisherTest, SwitchedOffPublishesNothingUntilSwitchedOn) {
  ASSERT_TRUE(host_.params->set<bool>("lume_peer_info_is_enabled", false).has_value());
  start();
  // Long enough for three due times, near 5, 305 and 605 seconds; each is skipped without being
  // counted.
  host_.vt.advance(700s);
  EXPECT_EQ(publisher_->publish_count(), 0u);
  EXPECT_EQ(stored(), Value::null());
  ASSERT_TRUE(host_.params->set<bool>("lume_peer_info_is_enabled", true).has_value());
  // The clock goes from 700 to 1000 seconds, which holds exactly one due time, at 902 to 908.
  host_.vt.advance(300s);
  EXPECT_EQ(publisher_->publish_count(), 1u);
  EXPECT_TRUE(stored().is_object());
}

TEST_F(PublisherTest, AFailedBuildIsCountedAndWritesNothing) {
  // Capturing begins before the publisher starts, so the loop's warning cannot be missed.
  logging::LogCapture log;
  (void)host_.vt.run(info_->shutdown());
  start();
  host_.vt.advance(8s);
  EXPECT_EQ(publisher_->publish_count(), 1u);
  EXPECT_EQ(stored(), Value::null());
  std::vector<std::string> errors;
  // Other events may be captured as well, so the warning is picked out by its exact message.
  for (const auto& e : log.events()) {
    if (e.message != "unexpected error while publishing lume peer info") continue;
    EXPECT_EQ(e.level, logging::Level::Warn);
    for (const auto& f : e.fields) {
      if (f.name == "error") errors.push_back(std::get<std::string>(f.value));
    }
  }
  // One failed attempt gives one warning with one `error` field. The assertion also guards the
  // indexing below.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("error getting system info: ")) << errors[0];
}

// Others write into this document too: a key the new value lacks stays as stored.
TEST_F(PublisherTest, AWriteKeepsKeysItDoesNotName) {
  const auto id = types::DocumentId::from_trusted_str(kPeerId);
  // Each call runs a whole transaction to its commit, so the next call sees what this one stored.
  // The parsed JSON is dereferenced unchecked, so the text has to be valid.
  const auto write = [&](std::string_view json) {
    auto written = host_.vt.run(write_lume_peer_info(*store_, id, *Value::from_json_str(json)));
    ASSERT_TRUE(written.has_value()) << written.error().message();
  };
  write(R"({"version":1,"remote_file_request":{"state":"pending"}})");
  // Leaves out `remote_file_request`; if the write replaced the whole document, that key would be
  // gone from the text compared below.
  write(R"({"version":2})");
  EXPECT_EQ(types::to_json_string(stored()),
            std::string(R"({"_id":")") + std::string(kPeerId) + R"(","remote_file_request":{"state":"pending"},"version":2})");
}

// The same content written again changes no path, so nothing new replicates; a changed field is
// the only path written.
TEST_F(PublisherTest, OnlyPathsThatDifferAreWritten) {
  const auto id = types::DocumentId::from_trusted_str(kPeerId);
  const auto write = [&](std::string_view json) {
    auto written = host_.vt.run(write_lume_peer_info(*store_, id, *Value::from_json_str(json)));
    ASSERT_TRUE(written.has_value()) << written.error().message();
  };
  write(R"({"version":1,"store":{"truncated":false}})");
  // A snapshot is taken after each write, because the comparison needs the earlier states once the
  // store has moved on.
  auto first = stored_document(*store_);
  write(R"({"version":1,"store":{"truncated":false}})");
  auto second = stored_document(*store_);
  write(R"({"version":2,"store":{"truncated":false}})");
  auto third = stored_document(*store_);
  ASSERT_TRUE(first && second && third);
  // The later document is compared with the earlier one: none of its paths changed for the
  // identical write, then `version` alone, without the untouched `store`.
  EXPECT_EQ(second->updated_keys_between_docs(*first).value(), std::vector<std::string>{});
  EXPECT_EQ(third->updated_keys_between_docs(*second).value(), std::vector<std::string>{"version"});
}

// The write's duration is recorded for a committed write only.
TEST_F(PublisherTest, NoDurationIsRecordedForAWriteWhoseCommitFailed) {
  metrics::testing::InstalledRegistry metrics;
  constexpr std::string_view kDuration = "zelto.lume_peer_info.write_store_duration_secs";
  const auto id = types::DocumentId::from_trusted_str(kPeerId);

  // The committed write sets the baseline of one sample that the failed write must not raise.
  ASSERT_TRUE(host_.vt.run(write_lume_peer_info(*store_, id, *Value::from_json_str(R"({"version":1})"))).has_value());
  EXPECT_EQ(metrics.histogram_count(kDuration, {{"segment", "core"}}), 1u);

  // Only the commit is made to fail, so the failed write gets as far as its last step before the
  // duration would be recorded.
  flaky_->fail_commits = true;
  auto failed = host_.vt.run(write_lume_peer_info(*store_, id, *Value::from_json_str(R"({"version":2})")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(std::holds_alternative<Error::Store>(failed.error().get())) << failed.error().message();
  EXPECT_EQ(metrics.histogram_count(kDuration, {{"segment", "core"}}), 1u);
  flaky_->fail_commits = false;
  // Version 2 was inserted inside the transaction that failed to commit, so reading 1 here shows
  // that the insert went with it.
  auto kept = stored_document(*store_);
  ASSERT_TRUE(kept.has_value());
  const Value untyped = kept->to_untyped_value_with_id_transient();
  EXPECT_EQ(*untyped.get_field("version"), Value::u64(1)) << "the stored document is untouched";
}

}  // namespace
}  // namespace zelto::lume_peer_info::publish
