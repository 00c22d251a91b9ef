/*
 * Exercises a RemoteQueryService through real channels, one conversation for each request. SetUp
 * fills the registry, builds a garbage collector whose clean-up callback only records what it is
 * given, and hands both to the service. converse opens a channel as a chosen remote app, queues
 * payloads and gathers the replies until the service lets go; one_response decodes a lone reply.
 * The store, the parameters and the clean-up record last for a whole test, so the order of the
 * rows, set_param and converse calls decides what each step sees. TearDown drops the service
 * before it shuts the collector down.
 */
#include "peer/remote_query/service.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/keys/peer_key.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "peer/remote_query/remote_query_test_support.h"
#include "peer/service/replication/replication_test_support.h"
#include "test_support/run.h"
#include "time/generic.h"
#include "tlv/envelope.h"

namespace zelto::peer::remote_query {
namespace {

using namespace std::chrono_literals;
using namespace zelto::lume_peer_store::testing;
using service::replication::testing::FarEnd;
using service::replication::testing::identity_of;
using service::replication::testing::TestIdentity;

// Hands the fixture's one application to every app id.
class OneApp final : public app::ApplicationDelegate {
 public:
  explicit OneApp(std::shared_ptr<app::Application> app) : app_(std::move(app)) {}
  runtime::Task<std::expected<std::shared_ptr<app::Application>, types::ZeltoError>> build(
      std::string, std::weak_ptr<const app::ApplicationDelegate>) const override {
    // Copies the shared pointer, so the application lives on for as long as a caller holds it.
    co_return app_;
  }
  runtime::Task<app::FlagResult<app::ProtocolFlags>> active_flags(std::shared_ptr<app::Application>) const override {
    co_return app::ProtocolFlags{};
  }
  runtime::Task<app::FlagResult<bool>> should_perform_blocking_upgrade(std::shared_ptr<app::Application>,
                                                                       app::ProtocolFlags) const override {
    // Reports no upgrade as due, which is why perform_blocking_upgrade can be an empty success.
    co_return false;
  }
  runtime::Task<app::FlagResult<void>> perform_blocking_upgrade(std::shared_ptr<app::Application>,
                                                                app::ProtocolFlags) const override {
    co_return app::FlagResult<void>{};
  }
  runtime::Task<app::FlagResult<crdt::CRDTVersion>> current_crdt_version(std::shared_ptr<app::Application>) const override {
    co_return crdt::CRDTVersion::V6;
  }
  runtime::Task<shutdown::Residue> shutdown() const override { co_return shutdown::Residue(); }

 private:
  std::shared_ptr<app::Application> app_;
};

class RemoteQueryServiceTest : public testing::RemoteQueryFixture {
 protected:
  // The base fixture goes first, since the instance and its registry come from there. Identity and
  // engine are registered before the collector and the service are built, as both of those are
  // given this registry.
  void SetUp() override {
    RemoteQueryFixture::SetUp();
    auto registry = instance().registry();
    ASSERT_TRUE(registry.register_service(auth::identity_source::IdentitySource(identity_)).has_value());
    ASSERT_TRUE(registry.register_service(*engine_).has_value());
    // Two applications, so that a clean-up shows its scope; each clean-up after evictions is
    // recorded, the background sweeps' are not.
    auto gc = run([](service_registry::ServiceRegistry r,
                     std::shared_ptr<runtime::watch::Sender<Cleanups>> cleaned) -> runtime::Task<tasks::gc::GarbageCollector> {
      // The recording callback reads nothing of a GcApp but its id, so the second member can stay
      // null.
      tasks::gc::ListApps two = []() -> runtime::Task<std::vector<tasks::gc::GcApp>> {
        co_return std::vector<tasks::gc::GcApp>{{std::make_shared<const std::string>("app"), nullptr},
                                                {std::make_shared<const std::string>("other"), nullptr}};
      };
      tasks::gc::SessionCleanup record = [cleaned](tasks::gc::GcApp app, tasks::gc::EvictedItems evicted,
                                                   std::chrono::seconds, std::uint32_t,
                                                   std::uint32_t) -> runtime::Task<tasks::gc::GcResult> {
        if (evicted.kind() == tasks::gc::EvictedItems::Kind::List) {
          // Changes the vector in place and wakes subscribers, which is what cleanups_after waits
          // for.
          cleaned->send_modify([&](Cleanups& all) { all.emplace_back(*app.app_id, evicted.items()); });
        }
        co_return tasks::gc::GcResult{};
      };
      co_return tasks::gc::GarbageCollector::create(std::move(two), tasks::gc::GCMode::all_apps(), std::move(r),
                                                    std::move(record));
    }(registry, cleaned_));
    // The fixture keeps the cell as well as giving it to the handle, so that a test can shut the
    // collector down under a running service.
    gc_cell_ = std::make_shared<GarbageCollectorHandle::Cell>(std::move(gc));
    service_ = std::make_shared<RemoteQueryService>(RemoteQueryService::Parts{
        .gc_handle = GarbageCollectorHandle(gc_cell_, registry.get<configuration::ParameterStore>()),
        .registry = registry,
        .apps = std::make_shared<const app::ApplicationRepo>(std::make_shared<const OneApp>(app_)),
        .keep_alive = keep_alive_,
    });
  }
  // The service goes first because it holds a handle to the cell that is shut down next. The null
  // check covers a SetUp that stopped at a failed ASSERT before the cell was made: gtest still
  // calls TearDown then.
  void TearDown() override {
    service_.reset();
    if (gc_cell_) (void)run(gc_cell_->shutdown());
    RemoteQueryFixture::TearDown();
  }

  // A channel to the service from a remote of that app, protocol version and payloads; what the
  // service sent back before it let the channel go.
  // `read` says whether the service takes the first payload: one it refuses unread may already have
  // let the channel go, and then the payload has nowhere to be queued.
  std::vector<std::vector<std::uint8_t>> converse(std::string remote_app, std::vector<std::vector<std::uint8_t>> payloads,
                                                 std::uint32_t version = 27, bool read = true) {
    // A new random key makes each conversation come from a different peer; the caller chooses just
    // the app name and the protocol version.
    auto [channel, far] = service::replication::testing::channel_with_far_end(
        identity_of(auth::keys::LocalPeerKey::random().public_key(), std::move(remote_app)), version);
    service_->channel_opened(std::move(channel));
    // The queue holds one payload: later ones wait behind the first or are dropped, never read.
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      const bool queued = far.give(channels::SharedBytes(std::move(payloads[i])));
      if (i == 0 && read) {
        EXPECT_TRUE(queued);
      }
    }
    // With nothing to send, the far end's inbound half is dropped, so the service is not left
    // waiting for a first payload.
    if (payloads.empty()) far.inbound.reset();
    // Everything sent until the service lets the channel go, bounded by a generous limit.
    auto sent = run([](FarEnd& f) -> runtime::Task<std::vector<std::vector<std::uint8_t>>> {
      std::vector<std::vector<std::uint8_t>> out;
      // The far end and the output are parameters, not captures. Captures live in the lambda
      // object, a temporary that may be gone while the coroutine is suspended; parameters are kept
      // in the coroutine's own frame.
      auto drained = co_await time::timeout(60s, [](FarEnd& f, std::vector<std::vector<std::uint8_t>>& out) -> runtime::Task<void> {
        for (;;) {
          auto got = co_await f.outbound->recv();
          if (!got) co_return;
          auto span = got->data.span();
          out.emplace_back(span.begin(), span.end());
          // Publishes the running count of messages taken, raised by one for each reply.
          f.handed_out.send_replace(++f.handed);
        }
      }(f, out));
      // A timeout marks the test as failed but does not stop it: the replies gathered so far are
      // still returned.
      EXPECT_TRUE(drained.has_value());
      co_return out;
    }(far));
    return sent;
  }

  // ASSERT cannot be used in a function that returns a value, so a wrong count or an unreadable
  // reply is an EXPECT failure plus an empty optional. No reply and two replies fail alike.
  std::optional<ServiceResponse> one_response(std::vector<std::vector<std::uint8_t>> sent) {
    EXPECT_EQ(sent.size(), 1u);
    if (sent.size() != 1) return std::nullopt;
    auto response = read_response(sent[0]);
    EXPECT_TRUE(response.has_value());
    if (!response) return std::nullopt;
    return *response;
  }

  // Encodes a request around one statement text. The duration is seconds, then nanoseconds: the
  // default is 30 s, and {0, 200'000'000} is 0.2 s.
  static std::vector<std::uint8_t> query(const std::string& text, RequestDuration t = {30, 0}) {
    zql::dto::v1::Statement statement;
    statement.e = text;
    return write_request(ServiceRequest{"test", statement, t});
  }

  std::shared_ptr<TestIdentity> identity_ = [] {
    auto id = std::make_shared<TestIdentity>(auth::keys::LocalPeerKey::random().public_key());
    return id;
  }();
  // The applications cleaned up after evictions, each with the items it was given, in order.
  using Cleanups = std::vector<std::pair<std::string, std::vector<tasks::gc::EvictedItem>>>;
  // The receiver made along with the sender is dropped at once; cleanups_after subscribes its own
  // on each call and reads the whole vector recorded so far.
  std::shared_ptr<runtime::watch::Sender<Cleanups>> cleaned_ =
      std::make_shared<runtime::watch::Sender<Cleanups>>(runtime::watch::channel<Cleanups>({}).first);
  // Waits, within a bound, until at least `n` clean-ups have been recorded.
  Cleanups cleanups_after(std::size_t n) {
    return run([](std::shared_ptr<runtime::watch::Sender<Cleanups>> tx, std::size_t n) -> runtime::Task<Cleanups> {
      auto rx = tx->subscribe();
      auto waited = co_await time::timeout(30s, [](runtime::watch::Receiver<Cleanups>& rx, std::size_t n) -> runtime::Task<void> {
        // The size is tested before the first wait, so clean-ups recorded before the call count
        // too. It is tested again after each change, because one change may bring fewer than are
        // wanted: for n = 2 the first entry alone does not end the loop. A closed sender does.
        while (rx.borrow()->size() < n) {
          if (!co_await rx.changed()) co_return;
        }
      }(rx, n));
      // If the bound runs out the test fails here, yet the caller still gets what was recorded,
      // which shows in its own comparison.
      EXPECT_TRUE(waited.has_value());
      co_return *rx.borrow();
    }(cleaned_, n));
  }
  // keep_alive_ is weak, so this handle has to live beside it. It is declared first because
  // members are initialised in declaration order and the weak one is made from it.
  shutdown::ShutdownCompletionHandle keep_ = shutdown::ShutdownCompletionHandle();
  shutdown::WeakKeepAlive keep_alive_ = keep_.new_weak_keepalive();
  std::shared_ptr<GarbageCollectorHandle::Cell> gc_cell_;
  std::shared_ptr<RemoteQueryService> service_;
};

const std::string kWildcard(auth::identity_data::kWildcardAppName);

TEST_P(RemoteQueryServiceTest, AWildcardRequesterGetsTheRows) {
  rows("INSERT INTO cars DOCUMENTS ({'_id': 'a', 'n': 1})");
  auto response = one_response(converse(kWildcard, {query("SELECT * FROM cars")}));
  ASSERT_TRUE(response && response->succeeded()) << (response ? response->debug() : "");
  ASSERT_EQ(response->succeeded()->items.size(), 1u);
  EXPECT_EQ(*response->succeeded()->items[0].at("_id").if_string(), "a");
  // The same request as JSON.
  const std::string json =
      R"({"1": {"r": "q", "i": "test", "q": {"1": {"v": 1, "i": 6, "e": "SELECT * FROM cars"}}, "t": {"secs": 30, "nanos": 0}}})";
  // The envelope is built by hand with a JSON tag, since write_request takes no choice of
  // encoding.
  tlv::TLV envelope(std::nullopt, {tlv::TypeTag::JSON}, tlv::Value(std::vector<std::uint8_t>(json.begin(), json.end())));
  auto from_json = one_response(converse(kWildcard, {tlv::encode_to_vec(envelope)}));
  ASSERT_TRUE(from_json && from_json->succeeded()) << (from_json ? from_json->debug() : "");
  // Compares the rows themselves, so the two encodings must give the same result and not merely
  // both succeed.
  EXPECT_EQ(from_json->succeeded()->items, response->succeeded()->items);
  // A second payload on the same channel is never read.
  auto twice = converse(kWildcard, {query("SELECT * FROM cars"), query("SELECT 1")});
  // Had the second query been served, there would be a second message here.
  EXPECT_EQ(twice.size(), 1u);
}

// Cases that break several rules at once pin which check wins. Garbage from an app without
// permission, sent while the feature is off, is answered with RemoteQueryDisabled: the switch
// outranks both the requester's permissions and the decoding of the payload.
TEST_P(RemoteQueryServiceTest, RefusalsFollowTheOrderOfTheChecks) {
  using Kind = ServiceError::Kind;
  struct Case {
    const char* name;
    std::string app;
    std::vector<std::vector<std::uint8_t>> payloads;
    bool enabled;
    // Empty when the service must send nothing at all, which is a different outcome from an error
    // reply.
    std::optional<Kind> answer;
  };
  const std::vector<std::uint8_t> garbage{0xff, 0xff};
  // The two disabled cases differ in whether a payload is sent: the refusal is a reply to a
  // payload, so a channel that closes without one gets silence.
  const Case cases[] = {
      {"same app, not wildcard", "app", {query("SELECT 1")}, true, Kind::UnsatisfactoryRequesterPermissions},
      {"another app", "other", {query("SELECT 1")}, true, std::nullopt},
      {"disabled, any payload", "app", {garbage}, false, Kind::RemoteQueryDisabled},
      {"disabled, no payload", kWildcard, {}, false, std::nullopt},
      {"not an envelope", kWildcard, {garbage}, true, Kind::ReceiveError},
      {"refused kind", kWildcard, {query("CREATE INDEX i ON cars (n)")}, true, Kind::DisallowedQueryType},
      {"unknown parameter", kWildcard, {query("SHOW no_such_parameter")}, true, Kind::ConfigurationError},
      {"does not parse", kWildcard, {query("SELEKT")}, true, Kind::UnsupportedQueryFormat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set on every pass, since a value left by an earlier case would carry over into the next.
    set_param<bool>("enable_remote_query", c.enabled);
    // 27 repeats the default version to reach the last argument. Where silence is expected the
    // channel may already be gone, so converse must not insist that the first payload was queued.
    auto sent = converse(c.app, c.payloads, 27, c.answer.has_value());
    if (!c.answer) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    auto response = one_response(std::move(sent));
    ASSERT_TRUE(response && response->failed()) << (response ? response->debug() : "");
    EXPECT_EQ(response->failed()->kind(), *c.answer);
  }
}

// Measures the encoding of a real answer, then puts the limit on that size and one byte below it.
// The limit is inclusive: exact.size() passes and exact.size() - 1 gives ResponseTooLong. This
// works because the single row stays unchanged between the queries.
TEST_P(RemoteQueryServiceTest, TheSizeLimitAppliesToSuccessesAlone) {
  rows("INSERT INTO cars DOCUMENTS ({'_id': 'a', 'n': 1})");
  const auto exact = response_cbor(*one_response(converse(kWildcard, {query("SELECT * FROM cars")})));
  set_param<std::uint64_t>("remote_query_response_size_limit_bytes", exact.size());
  auto at_limit = one_response(converse(kWildcard, {query("SELECT * FROM cars")}));
  ASSERT_TRUE(at_limit && at_limit->succeeded());
  set_param<std::uint64_t>("remote_query_response_size_limit_bytes", exact.size() - 1);
  auto over = one_response(converse(kWildcard, {query("SELECT * FROM cars")}));
  ASSERT_TRUE(over && over->failed());
  EXPECT_EQ(over->failed()->kind(), ServiceError::Kind::ResponseTooLong);
  // One byte is less than the error reply needs, and the error still arrives under its own kind.
  set_param<std::uint64_t>("remote_query_response_size_limit_bytes", 1);
  auto failure = one_response(converse(kWildcard, {query("SHOW no_such_parameter")}));
  ASSERT_TRUE(failure && failure->failed());
  EXPECT_EQ(failure->failed()->kind(), ServiceError::Kind::ConfigurationError);
}

// A remote eviction hands its documents to the replication clean-up of every application,
// unless the switch says otherwise: an eviction made while it is on is never cleaned up.
TEST_P(RemoteQueryServiceTest, RemoteEvictionsQueueTheCleanUpOfEveryAppUnlessSwitchedOff) {
  // Without a debounce the clean-up need not wait for further evictions, which keeps
  // cleanups_after well inside its bound.
  set_param<std::uint64_t>("replication_gc_debounce_ms", 0);
  rows("INSERT INTO cars DOCUMENTS ({'_id': 'a', 'n': 1}), ({'_id': 'b', 'n': 2})");
  // Document a is evicted with clean-up switched off and b with it on, so the record can tell the
  // two evictions apart.
  set_param<bool>("disable_replication_gc_on_evict", true);
  auto first = one_response(converse(kWildcard, {query("EVICT FROM cars WHERE n = 1")}));
  ASSERT_TRUE(first && first->succeeded()) << (first ? first->debug() : "");
  set_param<bool>("disable_replication_gc_on_evict", false);
  auto second = one_response(converse(kWildcard, {query("EVICT FROM cars WHERE n = 2")}));
  ASSERT_TRUE(second && second->succeeded()) << (second ? second->debug() : "");
  // Both documents have left the store: the switch governs the clean-up, not the eviction.
  EXPECT_EQ(count("cars"), 0u);
  const std::vector<tasks::gc::EvictedItem> only_b{{"cars", types::DocumentId::from_trusted_str("b")}};
  // Two clean-ups are expected from the one eviction that counts, one for each listed app, in the
  // order the list gives them. Document a must appear in neither.
  const auto cleaned = cleanups_after(2);
  EXPECT_EQ(cleaned, (Cleanups{{"app", only_b}, {"other", only_b}}));
}

// The collector is shut down while the service still holds its handle. The eviction must succeed
// all the same; what is given up is the clean-up, and a log line says so.
TEST_P(RemoteQueryServiceTest, EvictionsAfterTheCollectorIsGoneQueueNothing) {
  rows("INSERT INTO cars DOCUMENTS ({'_id': 'a', 'n': 1})");
  (void)run(gc_cell_->shutdown());
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  // The capturing sink joins those already installed and has to be in place before the request
  // whose log line is sought.
  logging::ScopedSinks sinks{logging::installed_sinks_and(sink)};
  auto response = one_response(converse(kWildcard, {query("EVICT FROM cars WHERE true")}));
  ASSERT_TRUE(response && response->succeeded()) << (response ? response->debug() : "");
  EXPECT_EQ(count("cars"), 0u);
  bool logged = false;
  // Compares the prefix alone, since the reason follows the colon.
  for (const auto& e : sink->events()) logged |= e.message.starts_with("Failed to borrow garbage collector for post-evict GC: ");
  EXPECT_TRUE(logged);
}

// The requester's "t" bounds the whole execution: a write that waits for the store's writer gives
// up with Timeout, and leaves the writer to the next statement.
TEST_P(RemoteQueryServiceTest, TheRequestersTimeLimitBoundsTheExecution) {
  {
    // Holds the store's writer to the end of this block, so the insert can do nothing but wait.
    // Its limit of 0.2 s runs out first, and leaving the block frees the writer for the second
    // insert.
    auto held = write_txn();
    auto response = one_response(
        converse(kWildcard, {query("INSERT INTO cars DOCUMENTS ({'_id': 'a'})", RequestDuration{0, 200'000'000})}));
    ASSERT_TRUE(response && response->failed()) << (response ? response->debug() : "");
    EXPECT_EQ(response->failed()->message(), "Remote query timed out");
  }
  // The request given up winds down once the writer is free, and commits nothing: only the later
  // insert is there.
  auto later = one_response(converse(kWildcard, {query("INSERT INTO cars DOCUMENTS ({'_id': 'b'})")}));
  ASSERT_TRUE(later && later->succeeded()) << (later ? later->debug() : "");
  // A count of 2 would mean the abandoned insert went through after its failure had been reported.
  EXPECT_EQ(count("cars"), 1u);
}

// Pins the boundary: version 18 gets silence and 19 gets a reply. With 18 the payload is still
// expected to be queued, as `read` keeps its default.
TEST_P(RemoteQueryServiceTest, OlderProtocolsGetNoResponse) {
  EXPECT_TRUE(converse(kWildcard, {query("SELECT 1")}, 18).empty());
  EXPECT_EQ(converse(kWildcard, {query("SELECT 1")}, 19).size(), 1u);
}

// A TEST_P runs only for the values listed here, so each test above runs once, on the in-memory
// backend.
INSTANTIATE_TEST_SUITE_P(Backends, RemoteQueryServiceTest, ::testing::Values(BackendKind::InMemory), BackendKindName());

}  // namespace
}  // namespace zelto::peer::remote_query
