// Store observers over a live-query store whose live queries are fakes that deliver what the
// test asks: the host's handler called in order and one call at a time on a pool of several
// workers, pacing through signal_next, cancellation, refused statements and events after
// shutdown; then the exported functions' refusals of bad input and their answers after close.
#include "ffi/store/observer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend_in_memory/backend.h"
#include "crdt/causal/actor_id.h"
#include "lume_peer_store/live_query/results.h"
#include "store/document.h"
#include "configuration/host_test_support.h"
#include "ffi/frame/c_string_test_util.h"
#include "ffi/instance/zelto_instance.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "test_support/temp_dir.h"
#include "test_support/threads.h"
#include "time/virtual_time.h"
#include "zelto.h"
#include "zql_shared/collection_change_notifier.h"

namespace zelto::ffi {
namespace {

using namespace std::chrono_literals;
namespace lq = core::live_query;
using lume_peer_store::lume_peer_store::LumePeerStore;
using test_strings::take;
using test_support::eventually;

// A live query that delivers `burst` events when it starts and one more at each re-run; each
// event is its number as text.
class FakeLiveQuery final : public lq::LiveQuery {
 public:
  FakeLiveQuery(lq::EventHandler handler, int burst) : handler_(std::move(handler)), burst_(burst) {}
  runtime::Task<lq::RunResult> start() override {
    for (int i = 0; i < burst_; ++i) deliver();
    co_return lq::RunResult{};
  }
  runtime::Task<lq::RunResult> process_latest() override {
    deliver();
    co_return lq::RunResult{};
  }
  std::string hash_input() const override { return "fake"; }
  lq::ConsumerPacing& pacing() override { return pacing_; }

 private:
  void deliver() {
    pacing_.availability = lq::Availability::NotAvailable;
    handler_(lq::LiveQueryEvent(std::to_string(next_++)));
  }
  lq::EventHandler handler_;
  int burst_;
  int next_ = 0;
  lq::ConsumerPacing pacing_;
};

// The fakes' events as results of one item {"n": <number>}.
std::optional<QueryResult> convert_fake(const lq::LiveQueryEvent& event, zql_shared::OnUnknownType, ObserverRowCache*) {
  const auto* text = std::any_cast<std::string>(&event);
  if (text == nullptr) return std::nullopt;
  QueryResult result;
  result.items.push_back(QueryResultItem::from_object(
      types::Value::Object{{std::string("n"), types::Value(static_cast<std::int64_t>(std::stoi(*text)))}}));
  return result;
}

// The host's side: what its handler saw, and the signal_next it keeps.
struct Host {
  std::mutex mu;
  std::vector<std::string> seen;
  std::vector<ArcDynFn0_void_t> signals;
  std::atomic<bool> busy{false};
  std::atomic<bool> overlapped{false};
  std::atomic<int> frees{0};
  bool keep_signals = true;
  std::chrono::milliseconds pause{0};

  static void call(void* env, FfiQueryResult_t* result, ArcDynFn0_void_t signal_next) {
    auto* host = static_cast<Host*>(env);
    if (host->busy.exchange(true)) host->overlapped = true;
    if (host->pause.count() > 0) std::this_thread::sleep_for(host->pause);
    std::string text;
    for (std::size_t i = 0; i < zeltoffi_query_result_item_count(result); ++i) {
      FfiQueryResultItem_t* item = zeltoffi_query_result_item_at(result, i);
      text += take(zeltoffi_query_result_item_json(item));
      zeltoffi_query_result_item_free(item);
    }
    EXPECT_FALSE(zeltoffi_query_result_has_commit_id(result));
    EXPECT_EQ(zeltoffi_query_result_mutated_document_id_count(result), 0u);
    zeltoffi_query_result_free(result);
    {
      std::lock_guard lock(host->mu);
      host->seen.push_back(text);
      if (host->keep_signals) {
        host->signals.push_back(signal_next);
      } else {
        signal_next.release(signal_next.env_ptr);
      }
    }
    host->busy = false;
  }
  static void free(void* env) { ++static_cast<Host*>(env)->frees; }

  ~Host() {
    for (auto& s : signals) s.release(s.env_ptr);
  }
  ChangeHandler handler() { return ChangeHandler(this, &Host::call, &Host::free); }
  std::size_t count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return seen;
  }
  // Calls the latest signal_next and gives every kept reference back.
  void signal_and_release() {
    std::vector<ArcDynFn0_void_t> kept;
    {
      std::lock_guard lock(mu);
      kept.swap(signals);
    }
    ASSERT_FALSE(kept.empty());
    kept.back().call(kept.back().env_ptr);
    for (auto& s : kept) s.release(s.env_ptr);
  }
};

// The store and its live queries on a runtime the test thread drives on the virtual clock; the
// host's handler on a callback pool of real threads.
class ObserverTest : public ::testing::Test {
 protected:
  ObserverTest() : instance_(1, external(vt_)), registry_(instance_.registry()) {
    (void)registry_.register_service(zql_shared::CollectionChangeNotifier());
    notifier_ = registry_.get<zql_shared::CollectionChangeNotifier>();
    auto opened = instance_.run(
        LumePeerStore::open_with_backend(backend_in_memory::Backend::create(), 7, registry_, shutdown::WeakKeepAlive{}));
    EXPECT_TRUE(opened.has_value());
    store_.emplace(std::move(*opened));
    auto burst = burst_;
    lqs_.emplace(*store_, lq::DatasourceFactory{}, registry_,
                 [burst](lq::LiveQueryParts parts) -> std::unique_ptr<lq::LiveQuery> {
                   return std::make_unique<FakeLiveQuery>(std::move(parts.handler), *burst);
                 },
                 [](std::string_view) { return false; });
    pool_ = CbThreadPool::start("obs", 4);
    capture_.emplace(logging::installed_sinks_and(sink_));
  }
  ~ObserverTest() override {
    capture_.reset();
    lqs_.reset();
    store_.reset();
    vt_.run_until_idle();
  }

  // Every ready task runs, virtual time standing still.
  void settle() { vt_.run_until_idle(); }
  void advance(time::Duration d) { vt_.advance(d); }
  // Whether `condition` holds within a generous bound, the clock's tasks running between looks: for
  // what the callback pool's threads do.
  template <class Condition>
  bool settles(Condition condition) {
    return eventually([&] {
      settle();
      return condition();
    });
  }
  // How many events the live queries handed on to be called with: every call of a host's handler
  // is one of them, converted on the clock's runtime before it is queued on the pool.
  int converted() const { return *converted_; }

  ObserverHost host(std::optional<shutdown::WeakKeepAlive> keepalive) {
    lq::LiveQueryStore lqs = *lqs_;
    SignalAvailableNext signal = [lqs](lq::LiveQueryId id) {
      lqs.signal_live_query_available_next(id);
      return true;
    };
    ObserverEventConverter convert = [converted = converted_](const lq::LiveQueryEvent& event,
                                                              zql_shared::OnUnknownType rule, ObserverRowCache* cache) {
      ++*converted;
      return convert_fake(event, rule, cache);
    };
    return ObserverHost{*lqs_, instance_.handle(), pool_->sender(), std::move(signal), std::move(keepalive), 0,
                        std::move(convert)};
  }
  ObserverHost live_host() { return host(completion_.new_weak_keepalive()); }

  // Empties the registry (the test's signal holds the store, as the registry holds the signal)
  // and waits until every handler was freed, so no call reaches a host after its test.
  void close(std::initializer_list<Host*> hosts) {
    (void)instance_.run(lqs_->shutdown());
    for (Host* host : hosts) EXPECT_TRUE(settles([&] { return host->frees == 1; }));
  }
  bool cancelled(lq::LiveQueryId id) { return instance_.run(lqs_->is_cancelled(id)); }
  std::size_t listed() { return instance_.run(lqs_->live_queries())->size(); }
  std::size_t logged(std::string_view message) {
    std::size_t n = 0;
    for (const auto& e : sink_->events()) n += e.message == message ? 1 : 0;
    return n;
  }

  // A step the test runs (a registration's start, a cancel, a listing) ends once the ready tasks
  // have run: none needs virtual time to pass or waits for the pool.
  static configuration::test_host::Host::External external(time::VirtualTime& vt) {
    return configuration::test_host::Host::External{vt.handle(),
                                                    [&vt](const std::function<bool()>&) { vt.run_until_idle(); }};
  }

  time::VirtualTime vt_;
  configuration::test_host::Host instance_;
  service_registry::ServiceRegistry registry_;
  std::shared_ptr<zql_shared::CollectionChangeNotifier> notifier_;
  std::optional<LumePeerStore> store_;
  std::shared_ptr<int> burst_ = std::make_shared<int>(1);
  std::shared_ptr<std::atomic<int>> converted_ = std::make_shared<std::atomic<int>>(0);
  std::optional<lq::LiveQueryStore> lqs_;
  std::shared_ptr<CbThreadPool> pool_;
  shutdown::ShutdownCompletionHandle completion_;
  std::shared_ptr<logging::CaptureSink> sink_ = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  // Installed once the store and its observers are open, so their opening is not captured.
  std::optional<logging::ScopedSinks> capture_;
};

TEST_F(ObserverTest, FirstResultThenOneLatestResultPerSignalUntilCancelled) {
  Host host;
  auto id = register_observer(live_host(), "SELECT * FROM cars", std::nullopt, host.handler());
  ASSERT_TRUE(id.has_value()) << id.error().description();
  ASSERT_TRUE(settles([&] { return host.count() == 1; }));
  EXPECT_EQ(host.snapshot().front(), R"({"n":0})");
  EXPECT_FALSE(cancelled(*id));
  EXPECT_EQ(listed(), 1u);

  // Without a signal, changes (further apart than the coalescing delay) produce no call: none is
  // even handed on once they have come and gone.
  notifier_->notify("cars");
  settle();
  advance(50ms);
  notifier_->notify("cars");
  settle();
  advance(100ms);
  EXPECT_EQ(converted(), 1);
  EXPECT_EQ(host.count(), 1u);
  // The signal delivers the latest state once.
  host.signal_and_release();
  ASSERT_TRUE(settles([&] { return host.count() == 2; }));
  advance(50ms);
  EXPECT_EQ(converted(), 2);
  EXPECT_EQ(host.count(), 2u);

  // Cancelled: no longer registered or listed, the handler freed once, later changes unseen.
  instance_.run(lqs_->stop_live_query(*id));
  EXPECT_TRUE(cancelled(*id));
  EXPECT_EQ(listed(), 0u);
  EXPECT_TRUE(settles([&] { return host.frees == 1; }));
  host.signal_and_release();
  notifier_->notify("cars");
  settle();
  advance(100ms);
  EXPECT_EQ(converted(), 2);
  EXPECT_EQ(host.count(), 2u);
  instance_.run(lqs_->stop_live_query(*id));  // again: harmless
  EXPECT_EQ(host.frees, 1);
  close({});
}

TEST_F(ObserverTest, EventsReachTheHostInOrderAndOneAtATimeOnManyWorkers) {
  *burst_ = 300;
  Host first, second;
  first.keep_signals = second.keep_signals = false;
  first.pause = 1ms;
  ASSERT_TRUE(register_observer(live_host(), "SELECT * FROM cars", std::nullopt, first.handler()).has_value());
  ASSERT_TRUE(register_observer(live_host(), "SELECT * FROM boats", std::nullopt, second.handler()).has_value());
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) expected.push_back(R"({"n":)" + std::to_string(i) + "}");
  for (Host* host : {&first, &second}) {
    ASSERT_TRUE(settles([&] { return host->count() == 300; }));
    EXPECT_EQ(host->snapshot(), expected);
    EXPECT_FALSE(host->overlapped);
  }
  close({&first, &second});
}

TEST_F(ObserverTest, RefusedStatementsRegisterNothingAndFreeTheHandlerAtOnce) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::uint8_t>> args;
    FfiErrorCode code;
    std::string description;
  };
  const std::vector<Case> cases = {
      {"UPDATE cars SET a = 1", std::nullopt, FfiErrorCode::ZqlUnsupported,
       "<zql> Unsupported feature: non-SELECT statement in store observer"},
      {"SELECT * FROM cars WHERE", std::nullopt, FfiErrorCode::ZqlQueryCompilation, ""},
      {"SELECT * FROM cars", std::vector<std::uint8_t>{0x01}, FfiErrorCode::ZqlInvalidQueryArgs, ""},
      {"SELECT * FROM cars", std::vector<std::uint8_t>{0xa1, 0x61}, FfiErrorCode::ZqlInvalidQueryArgs, ""},
      {std::string("SELECT * FROM \xff"), std::nullopt, FfiErrorCode::ZqlQueryCompilation, ""},
  };
  for (const auto& c : cases) {
    Host host;
    auto id = register_observer(live_host(), c.text, c.args, host.handler());
    ASSERT_FALSE(id.has_value()) << c.text;
    EXPECT_EQ(id.error().code(), c.code) << c.text;
    if (!c.description.empty()) {
      EXPECT_EQ(id.error().description(), c.description);
    }
    EXPECT_EQ(host.frees, 1) << c.text;
  }
  EXPECT_EQ(listed(), 0u);
  close({});
}

TEST_F(ObserverTest, EventsAfterShutdownAreDroppedWithAWarning) {
  Host none, expired;
  ASSERT_TRUE(register_observer(host(std::nullopt), "SELECT * FROM cars", std::nullopt, none.handler()).has_value());
  shutdown::WeakKeepAlive gone;
  {
    shutdown::ShutdownCompletionHandle closed;
    gone = closed.new_weak_keepalive();
  }
  ASSERT_TRUE(register_observer(host(gone), "SELECT * FROM cars", std::nullopt, expired.handler()).has_value());
  settle();
  EXPECT_EQ(logged("refusing to call store observer after shutdown"), 2u);
  // Refused before anything was handed on to the pool: no call can come later.
  EXPECT_EQ(converted(), 0);
  EXPECT_EQ(none.count(), 0u);
  EXPECT_EQ(expired.count(), 0u);
  close({&none, &expired});
}

TEST_F(ObserverTest, ACancelRightAfterRegistrationLeavesTheObserverCancelled) {
  // The cancel may come before or after the start task ran: at most the first result arrives.
  Host host;
  auto id = register_observer(live_host(), "SELECT * FROM cars", std::nullopt, host.handler());
  ASSERT_TRUE(id.has_value());
  instance_.run(lqs_->stop_live_query(*id));
  EXPECT_TRUE(cancelled(*id));
  EXPECT_TRUE(settles([&] { return host.frees == 1; }));
  notifier_->notify("cars");
  settle();
  advance(100ms);
  EXPECT_LE(converted(), 1);
  EXPECT_LE(host.count(), 1u);
  EXPECT_TRUE(cancelled(*id));
  close({});
}

TEST(ObserverSignalNext, AfterTheInstanceIsGoneOnlyLogsAndCountsReferences) {
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks scoped({sink});
  std::atomic<int> signalled{0};
  bool alive = true;
  auto next = make_signal_next(
      [&](lq::LiveQueryId) {
        if (!alive) return false;
        ++signalled;
        return true;
      },
      lq::LiveQueryId::new_random());
  next.call(next.env_ptr);
  next.retain(next.env_ptr);
  EXPECT_EQ(movel_ffi::arc_dyn_fn_strong_count(next.env_ptr), 2u);
  alive = false;
  next.call(next.env_ptr);
  EXPECT_EQ(signalled, 1);
  std::size_t lines = 0;
  for (const auto& e : sink->events()) lines += e.message == "Refusing to signal next, Zelto has shut down" ? 1 : 0;
  EXPECT_EQ(lines, 1u);
  next.release(next.env_ptr);
  next.release(next.env_ptr);
}

TEST(ObserverArguments, JsonFormIsCompactAndAbsentWithoutArguments) {
  EXPECT_FALSE(arguments_as_json(std::nullopt).has_value());
  // {"a": "b", "n": [1, -2]}
  const std::vector<std::uint8_t> cbor = {0xa2, 0x61, 0x61, 0x61, 0x62, 0x61, 0x6e, 0x82, 0x01, 0x21};
  EXPECT_EQ(arguments_as_json(cbor), R"({"a":"b","n":[1,-2]})");
}

// ---- the exported functions on a real instance

struct Opened {
  test_support::TempDir root;
  Zelto_t* zelto = nullptr;
  Opened() {
    slice_boxed_uint8_t def = zeltoffi_zelto_config_default();
    auto r = zeltoffi_zelto_open_throws(slice_ref_uint8_t{def.ptr, def.len}, 0, root.path().c_str());
    zelto_c_bytes_free(def);
    EXPECT_EQ(r.error, nullptr);
    zelto = r.value;
  }
  ~Opened() { zelto_free(zelto); }
};

struct CountedFree {
  static void call(void*, FfiQueryResult_t* result, ArcDynFn0_void_t next) {
    zeltoffi_query_result_free(result);
    next.release(next.env_ptr);
  }
  static void free(void* env) { ++*static_cast<int*>(env); }
};

int error_code_of(FfiResult_FfiStoreObserver_ptr_t r) {
  EXPECT_EQ(r.value, nullptr);
  if (r.error == nullptr) {
    zeltoffi_store_observer_free(r.value);
    return 0;
  }
  const int code = zeltoffi_error_code(r.error);
  zeltoffi_error_free(r.error);
  return code;
}

TEST(ObserverExports, BadInputIsRefusedAndTheHandlerFreedOnce) {
  Opened o;
  ASSERT_NE(o.zelto, nullptr);
  int frees = 0;
  const BoxDynFnMut2_void_FfiQueryResult_ptr_ArcDynFn0_void_t good{&frees, &CountedFree::call, &CountedFree::free};
  const slice_ref_uint8_t no_args{nullptr, 0};
  testing::internal::CaptureStderr();
  EXPECT_EQ(error_code_of(zeltoffi_store_register_observer_throws(nullptr, "SELECT * FROM cars", no_args, good)), 41);
  EXPECT_EQ(error_code_of(zeltoffi_store_register_observer_throws(o.zelto, nullptr, no_args, good)), 41);
  EXPECT_EQ(frees, 2);
  auto no_call = good;
  no_call.call = nullptr;
  EXPECT_EQ(error_code_of(zeltoffi_store_register_observer_throws(o.zelto, "SELECT * FROM cars", no_args, no_call)),
            41);
  EXPECT_EQ(frees, 3);
  auto no_free = good;
  no_free.free = nullptr;
  EXPECT_EQ(error_code_of(zeltoffi_store_register_observer_throws(o.zelto, "SELECT * FROM cars", no_args, no_free)),
            41);
  auto no_env = good;
  no_env.env_ptr = nullptr;
  EXPECT_EQ(error_code_of(zeltoffi_store_register_observer_throws(o.zelto, "SELECT * FROM cars", no_args, no_env)),
            41);
  EXPECT_EQ(frees, 3);
  // A NULL observer: nothing read, nothing done.
  zeltoffi_store_observer_cancel(nullptr);
  EXPECT_TRUE(zeltoffi_store_observer_is_cancelled(nullptr));
  EXPECT_EQ(zeltoffi_store_observer_id(nullptr).ptr, nullptr);
  EXPECT_EQ(zeltoffi_store_observer_query_string(nullptr), nullptr);
  EXPECT_EQ(zeltoffi_store_observer_query_arguments_cbor(nullptr).ptr, nullptr);
  EXPECT_EQ(zeltoffi_store_observer_query_arguments_json(nullptr).ptr, nullptr);
  zeltoffi_store_observer_free(nullptr);
  Vec_FfiStoreObserver_ptr_t none = zeltoffi_store_observers(nullptr);
  EXPECT_EQ(none.len, 0u);
  zeltoffi_store_observers_free_sparse(none);
  zeltoffi_store_observers_free_sparse(Vec_FfiStoreObserver_ptr_t{nullptr, 0, 0});
  zeltoffi_store_observers_free_sparse(
      Vec_FfiStoreObserver_ptr_t{reinterpret_cast<FfiStoreObserver_t**>(std::uintptr_t{0x1003}), 0, 1});
  const std::string err = testing::internal::GetCapturedStderr();
  for (const char* field : {"`.zelto`", "`.statement`", "`.on_change.call`", "`.on_change.free`", "`.on_change.env_ptr`",
                            "`.observer`", "`.observers.ptr`"}) {
    EXPECT_NE(err.find(std::string("Encountered invalid bit-pattern for field ") + field), std::string::npos) << field;
  }
}

TEST(ObserverExports, AfterCloseRegistrationIsRefusedAndTheListIsEmpty) {
  Opened o;
  ASSERT_NE(o.zelto, nullptr);
  zelto_shutdown(o.zelto);
  int frees = 0;
  const BoxDynFnMut2_void_FfiQueryResult_ptr_ArcDynFn0_void_t good{&frees, &CountedFree::call, &CountedFree::free};
  EXPECT_EQ(error_code_of(zeltoffi_store_register_observer_throws(o.zelto, "SELECT * FROM cars",
                                                                  slice_ref_uint8_t{nullptr, 0}, good)),
            41);
  EXPECT_EQ(frees, 1);
  Vec_FfiStoreObserver_ptr_t listed = zeltoffi_store_observers(o.zelto);
  EXPECT_EQ(listed.len, 0u);
  zeltoffi_store_observers_free_sparse(listed);
  // A handle of a closed instance reads back and reports itself cancelled.
  FfiStoreObserver_t handle{"SELECT 1", std::nullopt, o.zelto->instance, lq::LiveQueryId::new_random()};
  EXPECT_TRUE(zeltoffi_store_observer_is_cancelled(&handle));
  zeltoffi_store_observer_cancel(&handle);
  EXPECT_EQ(take(zeltoffi_store_observer_query_string(&handle)), "SELECT 1");
  slice_boxed_uint8_t id = zeltoffi_store_observer_id(&handle);
  EXPECT_EQ(id.len, 16u);
  EXPECT_EQ(std::vector<std::uint8_t>(id.ptr, id.ptr + id.len), handle.id.to_ffi());
  zelto_c_bytes_free(id);
}

// An observer's documents events shown with the rows of its previous event: a document kept from
// one result to the next is shown as the very row it was, every other one is rendered anew, and
// the rows are the bytes a conversion without the cache gives, event after event (documents that
// left, came, changed or moved, a different definition, rows events). A result of many documents
// made from the previous one by a small edit, as the live query makes it, shares its chunks
// outside the edit: its rows are the previous event's chunks of rows but for the edited ones.
// A live query's document of this id holding {"x": x} and, when asked, {"pad": pad}.
lume_peer_store::live_query::DocumentEntry document_entry(std::string_view id, std::uint64_t x,
                                                          std::string pad = {}) {
  types::Value::Object object;
  object.insert_or_assign("x", types::Value::u64(x));
  if (!pad.empty()) object.insert_or_assign("pad", types::Value::string(std::move(pad)));
  auto document = *store::document::Document::new_with(*types::DocumentId::try_from_untrusted_str(id),
                                                       crdt::ActorId::from_siteid64_epoch64(3, 9),
                                                       types::Value::object(std::move(object)));
  auto [doc_id, crdt] = std::move(document).into_id_and_crdt();
  return lume_peer_store::live_query::make_document_entry(std::move(doc_id), std::move(crdt));
}

TEST(ObserverRowCacheTest, KeptDocumentsAreShownAsTheRowsTheyWere) {
  namespace lpq = lume_peer_store::live_query;
  auto entry = [](std::string_view id, std::uint64_t x) { return document_entry(id, x); };
  const auto a = entry("a", 1), b = entry("b", 2), c = entry("c", 3), b2 = entry("b", 20), d = entry("d", 4);
  auto definition = std::make_shared<const zql_shared::CrdtTypeDef>();
  auto other_definition = std::make_shared<const zql_shared::CrdtTypeDef>();
  auto update_of = [](lpq::DocumentEntries documents) {
    lpq::UpdateEvent u;
    u.documents = std::make_shared<const lpq::DocumentEntries>(std::move(documents));
    u.old_documents = std::make_shared<const lpq::DocumentEntries>();
    return lpq::Event(std::move(u));
  };
  auto update = [&](std::vector<lpq::DocumentEntry> documents) { return update_of(lpq::DocumentEntries(std::move(documents))); };
  // Several chunks of documents, then edits of them as a live query makes its next result: the
  // unchanged runs appended from the one before.
  std::vector<lpq::DocumentEntry> many_entries;
  for (std::uint64_t i = 0; i < 1200; ++i) many_entries.push_back(entry("m" + std::to_string(10000 + i), i));
  auto edit = [](const lpq::DocumentEntries& from, std::size_t at, std::size_t removed,
                 std::vector<lpq::DocumentEntry> inserted) {
    lpq::DocumentEntries next;
    next.append_range(from, 0, at);
    for (auto& e : inserted) next.push_back(std::move(e));
    next.append_range(from, at + removed, from.size());
    return next;
  };
  const lpq::DocumentEntries many(many_entries);
  const auto one_changed = edit(many, 600, 1, {entry("m10600", 7)});
  const auto one_came = edit(one_changed, 100, 0, {entry("m10100a", 8)});
  const auto one_left = edit(one_came, 1000, 1, {});
  // Every row shown as the previous event's row but those at `fresh`.
  auto all_but = [](std::size_t size, std::vector<std::size_t> fresh) {
    std::vector<bool> out(size, true);
    for (auto i : fresh) out[i] = false;
    return out;
  };
  struct Step {
    const char* name;
    lpq::Event event;
    std::shared_ptr<const zql_shared::CrdtTypeDef> definition;
    // Per row: shown as the row of the previous event (not asked where the order changed).
    std::optional<std::vector<bool>> reused;
    // How many chunks of rows are not the previous event's, at most.
    std::optional<std::size_t> new_chunks = std::nullopt;
  };
  std::vector<Step> steps;
  steps.push_back({"initial", lpq::Event(lpq::InitialEvent{std::make_shared<const lpq::DocumentEntries>(
                                  std::vector<lpq::DocumentEntry>{a, b, c})}),
                   definition, std::vector<bool>{false, false, false}});
  steps.push_back({"one changed", update({a, b2, c}), definition, std::vector<bool>{true, false, true}});
  steps.push_back({"one left, one came", update({b2, c, d}), definition, std::vector<bool>{true, true, false}});
  steps.push_back({"moved", update({d, b2, c}), definition, std::nullopt});
  steps.push_back({"another definition", update({d, b2, c}), other_definition, std::vector<bool>{false, false, false}});
  steps.push_back({"all kept", update({d, b2, c}), other_definition, std::vector<bool>{true, true, true}});
  steps.push_back({"empty", update({}), other_definition, std::vector<bool>{}});
  steps.push_back({"after empty", update({d}), other_definition, std::vector<bool>{false}});
  steps.push_back({"many", update_of(many), other_definition, std::vector<bool>(1200, false)});
  steps.push_back({"one changed among many", update_of(one_changed), other_definition, all_but(1200, {600}), 1});
  steps.push_back({"one came among many", update_of(one_came), other_definition, all_but(1201, {100}), 2});
  steps.push_back({"one left among many", update_of(one_left), other_definition, all_but(1200, {}), 1});
  steps.push_back({"many again, rebuilt", update_of(lpq::DocumentEntries(std::vector<lpq::DocumentEntry>(
                                              one_left.begin(), one_left.end()))),
                   other_definition, all_but(1200, {})});

  ObserverRowCache cache;
  std::vector<const void*> previous_rows;
  std::vector<const void*> previous_documents;
  std::vector<const void*> previous_chunks;
  for (auto& step : steps) {
    SCOPED_TRACE(step.name);
    const lq::LiveQueryEvent event(lpq::DeliveredEvent{step.event, step.definition});
    auto cached = query_result_from_live_query_event(event, zql_shared::OnUnknownType::Register, &cache);
    auto plain = query_result_from_live_query_event(event, zql_shared::OnUnknownType::Register);
    ASSERT_TRUE(cached && plain);
    ASSERT_EQ(cached->items.size(), plain->items.size());
    if (step.reused) {
      ASSERT_EQ(cached->items.size(), step.reused->size());
    }
    const auto& documents = std::holds_alternative<lpq::InitialEvent>(step.event)
                                ? *std::get<lpq::InitialEvent>(step.event).documents
                                : *std::get<lpq::UpdateEvent>(step.event).documents;
    std::vector<const void*> rows;
    std::vector<const void*> docs;
    for (std::size_t i = 0; i < cached->items.size(); ++i) {
      const auto got = cached->items[i]->cbor();
      const auto want = plain->items[i]->cbor();
      EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end())) << "row " << i;
      rows.push_back(&*cached->items[i]);
      docs.push_back(documents[i].document.get());
      bool was_shown = false;
      for (std::size_t j = 0; j < previous_rows.size(); ++j) {
        if (previous_rows[j] == rows.back()) was_shown = previous_documents[j] == docs.back();
      }
      if (step.reused) {
        EXPECT_EQ(was_shown, (*step.reused)[i]) << "row " << i;
      }
    }
    std::vector<const void*> chunks;
    for (std::size_t c = 0; c < cached->items.chunk_count(); ++c) chunks.push_back(cached->items.chunk(c).get());
    if (step.new_chunks) {
      std::size_t fresh = 0;
      for (const void* chunk : chunks) fresh += std::ranges::find(previous_chunks, chunk) == previous_chunks.end() ? 1 : 0;
      EXPECT_LE(fresh, *step.new_chunks);
      EXPECT_GT(chunks.size(), *step.new_chunks + 1) << "the rows span several chunks";
    }
    previous_rows = std::move(rows);
    previous_documents = std::move(docs);
    previous_chunks = std::move(chunks);
  }

  // Rows events pass through as they are.
  const auto item = zql::value::Item::from_object_with_id(*types::DocumentId::try_from_untrusted_str("r"),
                                                          types::Value::Object{{std::string("n"), types::Value::u64(1)}});
  lpq::QueryResultEvent rows{false, std::make_shared<const std::vector<zql::value::Item>>(std::vector{item})};
  const lq::LiveQueryEvent event(lpq::DeliveredEvent{lpq::Event(rows), definition});
  auto cached = query_result_from_live_query_event(event, zql_shared::OnUnknownType::Register, &cache);
  auto plain = query_result_from_live_query_event(event, zql_shared::OnUnknownType::Register);
  ASSERT_TRUE(cached && plain);
  ASSERT_EQ(cached->items.size(), 1u);
  const auto got = cached->items[0]->cbor();
  const auto want = plain->items[0]->cbor();
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end()));
}

// The rows of an observer's documents are its documents, not copies: each row holds the very
// document the event (and the live query, for its next result) holds, for as long as a result,
// a host's item or the observer's next event needs it, and renders the bytes the eager
// conversion makes each time the host reads it, as CBOR or JSON.
TEST(ObserverRowCacheTest, RowsHoldTheEventsDocumentsAndRenderThemWhenRead) {
  namespace lpq = lume_peer_store::live_query;
  std::vector<lpq::DocumentEntry> entries;
  for (std::uint64_t i = 0; i < 40; ++i) entries.push_back(document_entry("d" + std::to_string(i), i, std::string(1024, 'p')));
  auto documents = std::make_shared<const lpq::DocumentEntries>(entries);
  const lq::LiveQueryEvent event(lpq::DeliveredEvent{lpq::Event(lpq::InitialEvent{documents}),
                                                     std::make_shared<const zql_shared::CrdtTypeDef>()});
  auto holders = [&] {
    std::vector<long> out;
    for (const auto& e : entries) out.push_back(e.document.use_count());
    return out;
  };
  const auto before = holders();

  auto cache = std::make_unique<ObserverRowCache>();
  auto cached = query_result_from_live_query_event(event, zql_shared::OnUnknownType::Register, cache.get());
  auto plain = query_result_from_live_query_event(event, zql_shared::OnUnknownType::Register);
  ASSERT_TRUE(cached && plain);
  ASSERT_EQ(cached->items.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(holders()[i], before[i] + 1) << "row " << i;

  FfiQueryResult_t* result = QueryResult::into_c(std::move(*cached));
  FfiQueryResultItem_t* kept = zeltoffi_query_result_item_at(result, 7);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    FfiQueryResultItem_t* item = zeltoffi_query_result_item_at(result, i);
    const auto want = plain->items[i]->cbor();
    for (int read = 0; read < 2; ++read) {
      slice_boxed_uint8_t got = zeltoffi_query_result_item_cbor(item);
      EXPECT_TRUE(std::equal(got.ptr, got.ptr + got.len, want.begin(), want.end()));
      zelto_c_bytes_free(got);
    }
    EXPECT_EQ(take(zeltoffi_query_result_item_json(item)), *plain->items[i]->to_json());
    zeltoffi_query_result_item_free(item);
  }
  // The result and the cache go; the item the host kept still holds its document, and shows it.
  zeltoffi_query_result_free(result);
  cache.reset();
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(holders()[i], before[i] + (i == 7 ? 1 : 0)) << "row " << i;
  EXPECT_EQ(take(zeltoffi_query_result_item_json(kept)), *plain->items[7]->to_json());
  zeltoffi_query_result_item_free(kept);
  EXPECT_EQ(holders()[7], before[7]);
}

}  // namespace
}  // namespace zelto::ffi
