#include "configuration/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "configuration/persistable_file.h"
#include "logging/test_sink.h"
#include "runtime/runtime.h"
#include "test_support/temp_dir.h"
#include "utils/task_executor.h"

namespace zelto::configuration {
namespace {

std::size_t count(const logging::CaptureSink& sink, logging::Level level, std::string_view prefix) {
  std::size_t n = 0;
  for (auto& r : sink.events()) n += r.level == level && r.message.starts_with(prefix);
  return n;
}

// The text of a field of a captured event, or "" when it has none.
std::string field_text(const logging::CaptureSink::Record& r, std::string_view name) {
  for (const auto& f : r.fields) {
    if (f.name != name) continue;
    if (const auto* d = std::get_if<logging::Display>(&f.value)) return d->text;
    if (const auto* t = std::get_if<std::string>(&f.value)) return *t;
    if (const auto* u = std::get_if<std::uint64_t>(&f.value)) return std::to_string(*u);
  }
  return "";
}

std::vector<logging::CaptureSink::Record> errors_of(const logging::CaptureSink& sink) {
  std::vector<logging::CaptureSink::Record> out;
  for (auto& r : sink.events()) {
    if (r.level == logging::Level::Error) out.push_back(r);
  }
  return out;
}

// A layer over a fixed map whose reads can be counted and whose version can move.
class TestLayer final : public ReadableLayer {
 public:
  std::expected<std::optional<Value>, Error> get(std::string_view name) const override {
    if (name == watched) ++reads;
    if (fail) return std::unexpected(Error::config_file_read("boom"));
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::optional<Value>();
    return std::optional<Value>(it->second);
  }
  std::uint64_t version() const override { return moving ? ++ver : ver.load(); }
  runtime::Task<shutdown::Residue> shutdown() const override { co_return shutdown::Residue{}; }

  std::map<std::string, Value> values;
  std::string watched;
  bool fail = false;
  bool moving = false;
  mutable std::atomic<int> reads{0};
  mutable std::atomic<std::uint64_t> ver{0};
};

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : rt_(make_rt()), executor_(rt_.handle()) {}
  static runtime::Runtime make_rt() {
    runtime::RuntimeOptions o;
    o.flavor = runtime::Flavor::current_thread;
    return std::move(*runtime::Runtime::create(o));
  }
  ParameterStore make(LayerList extra = {}) {
    file_ = std::make_shared<PersistableFileLayer>(std::filesystem::path("/nonexistent/dir/overrides.json"),
                                                   PersistableFileLayer::Map{}, 2);
    LayerList layers{file_};
    for (auto& l : extra) layers.push_back(l);
    return ParameterStore::create(executor_, layers, file_);
  }
  // Lets the update listener run until it has nothing left to do.
  void drain() {
    rt_.block_on([]() -> runtime::Task<void> {
      for (int i = 0; i < 50; ++i) {
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      }
    }());
  }
  runtime::Runtime rt_;
  utils::TaskExecutor executor_;
  std::shared_ptr<PersistableFileLayer> file_;
};

TEST_F(StoreTest, DefaultsAndLayerPriority) {
  auto env = std::make_shared<TestLayer>();
  env->values = {{"param_a", Value::u64(99)}, {"param_b", Value::u64(2)}, {"param_c", Value::u64(7)}};
  auto config = std::make_shared<TestLayer>();
  config->values = {{"param_a", Value::u64(15)}, {"param_c", Value("x")}};
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks scoped({sink});
  auto store = make({env, config});
  EXPECT_EQ(store.get<std::uint64_t>("example_parameter"), 42u);
  EXPECT_EQ(store.get<Milliseconds>("param_ms"), Milliseconds{4});
  EXPECT_EQ(store.get<std::uint64_t>("param_a"), 15u);  // env invalid (not below 20): config wins
  EXPECT_EQ(store.get<std::uint64_t>("param_b"), 2u);   // equal to the default: no INFO line
  EXPECT_EQ(store.get<std::uint64_t>("param_c"), 7u);   // higher valid value hides the invalid one
  EXPECT_EQ(count(*sink, logging::Level::Warn, "the value is not valid for "), 1u);
  EXPECT_EQ(count(*sink, logging::Level::Info, "system parameter default overridden"), 2u);
  EXPECT_EQ(store.get<Usize>("filelock_retry_maximum").value, 5u);
  EXPECT_EQ(store.get<AtCapacityAction>("mesh_chooser_at_capacity_action"), AtCapacityAction::Reject);
}

TEST_F(StoreTest, FailingLayerIsSkipped) {
  auto broken = std::make_shared<TestLayer>();
  broken->fail = true;
  broken->watched = "param_b";
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks scoped({sink});
  auto store = make({broken});
  EXPECT_EQ(store.get<std::uint64_t>("param_b"), 2u);
  std::size_t exact = 0;
  for (auto& r : sink->events()) exact += r.message == "error while resolving parameter param_b";
  EXPECT_EQ(exact, 1u);
}

TEST_F(StoreTest, TypedSetPublishesAndWakes) {
  auto store = make();
  auto rx = store.watch<bool>("param_bool");
  EXPECT_FALSE(*rx.borrow());
  EXPECT_FALSE(rx.has_changed());
  ASSERT_TRUE(store.set("param_bool", true));
  EXPECT_TRUE(store.get<bool>("param_bool"));
  EXPECT_TRUE(rx.has_changed());
  (void)rx.borrow_and_update();
  ASSERT_TRUE(store.set("param_bool", true));  // the same value wakes nobody
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(store.set("nope", true).error().to_string(), "unknown parameter 'nope'");
  auto refused = store.set("bounded_time", Seconds{9});
  EXPECT_EQ(refused.error().kind(), Error::Kind::Validation);
  EXPECT_EQ(store.get<Seconds>("bounded_time"), Seconds{5});
  EXPECT_EQ(store.set("param_bool", std::uint64_t{1}).error().kind(), Error::Kind::TypeMismatch);
  drain();  // the listener's second, idempotent update publishes nothing
  EXPECT_FALSE(rx.has_changed());
}

// The typed set writes in memory only: a store opened again over the same overrides file has the
// value the layers give without it. A merging parameter merges the typed value as by name.
TEST_F(StoreTest, TypedSetStaysInMemoryAndMergesWhereDeclared) {
  test_support::TempDir dir("zelto-store");
  const auto path = dir.path() / std::string(kOverridesFileName);
  {
    auto file = PersistableFileLayer::with_capacity(path, 2).value();
    auto store = ParameterStore::create(executor_, LayerList{file}, file);
    ASSERT_TRUE(store.set_value("param_b", Value::u64(7), PersistMode::Persist));
    ASSERT_TRUE(store.set("param_bool", true));
    ASSERT_TRUE(store.set("example_duration_parameter", Milliseconds{900}));
    using O = types::ValueObject;
    ASSERT_TRUE(store.set("param_merge_map", ValueMap{{"a", Value::u64(1)}}));
    ASSERT_TRUE(store.set("param_merge_map", ValueMap{{"b", Value::u64(2)}}));
    EXPECT_EQ(store.get<ValueMap>("param_merge_map"), (O{{"a", Value::u64(1)}, {"b", Value::u64(2)}}));
    EXPECT_TRUE(store.get<bool>("param_bool"));
  }
  auto file = PersistableFileLayer::with_capacity(path, 2).value();
  auto store = ParameterStore::create(executor_, LayerList{file}, file);
  EXPECT_EQ(store.get<std::uint64_t>("param_b"), 7u);
  EXPECT_FALSE(store.get<bool>("param_bool"));
  EXPECT_EQ(store.get<Milliseconds>("example_duration_parameter"), Milliseconds{200});
  EXPECT_EQ(store.get<ValueMap>("param_merge_map"), ValueMap{});
}

TEST_F(StoreTest, CachedHandleFollowsEveryPublication) {
  auto store = make();
  const auto cached = store.cached<std::uint64_t>("param_a");
  const auto before = store.get<std::uint64_t>("param_a");
  EXPECT_EQ(cached.get(), before);
  ASSERT_TRUE(store.set("param_a", before + 1));
  EXPECT_EQ(cached.get(), before + 1);
  ASSERT_TRUE(store.reset("param_a", PersistMode::MemoryOnly));
  EXPECT_EQ(cached.get(), store.get<std::uint64_t>("param_a"));
  EXPECT_EQ(cached.get(), before);
}

// A parameter's channel is made by its first watch: whatever the order of watches and sets, each
// receiver reads the latest value and reports a change exactly when a set changed the value after
// it was made, and the "modified" lines name the value each set replaced.
TEST_F(StoreTest, WatchesAndSetsInAnyOrder) {
  struct Case {
    const char* name;
    std::string ops;  // 'w' watches, a digit sets example_parameter to 100 + digit ('0' is 42's stand-in)
  };
  const Case cases[] = {
      {"watch then set", "w1"},         {"set then watch", "1w"},         {"set, watch, same set", "1w1"},
      {"two watches then set", "ww1"},  {"watch between sets", "1w2"},    {"sets only, then watch", "121w"},
      {"set back to the start", "w10"}, {"watch, set, watch, set", "w1w2"}, {"no set", "ww"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<logging::CaptureSink>();
    logging::ScopedSinks scoped({sink});
    auto store = make();
    auto value_of = [](char op) -> std::uint64_t { return op == '0' ? 42u : 100u + static_cast<unsigned>(op - '0'); };
    std::vector<runtime::watch::Receiver<std::uint64_t>> receivers;
    std::vector<bool> expect_changed;
    std::vector<std::pair<std::string, std::string>> expect_modified;
    std::uint64_t current = 42;
    for (char op : c.ops) {
      if (op == 'w') {
        receivers.push_back(store.watch<std::uint64_t>("example_parameter"));
        expect_changed.push_back(false);
        continue;
      }
      const std::uint64_t next = value_of(op);
      ASSERT_TRUE(store.set("example_parameter", next));
      if (next == current) continue;
      expect_modified.emplace_back(std::to_string(current), std::to_string(next));
      for (std::size_t i = 0; i < expect_changed.size(); ++i) expect_changed[i] = true;
      current = next;
    }
    drain();  // the listener's own update of each set publishes nothing more
    EXPECT_EQ(store.get<std::uint64_t>("example_parameter"), current);
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      EXPECT_EQ(*receivers[i].borrow(), current) << "receiver " << i;
      EXPECT_EQ(receivers[i].has_changed(), expect_changed[i]) << "receiver " << i;
    }
    std::vector<std::pair<std::string, std::string>> modified;
    for (const auto& r : sink->events()) {
      if (r.level != logging::Level::Info || r.message != "system parameter modified") continue;
      if (field_text(r, "parameter_name") != "example_parameter") continue;
      modified.emplace_back(field_text(r, "previous_value"), field_text(r, "value"));
    }
    EXPECT_EQ(modified, expect_modified);
  }
}

// Watches made from several threads at once while the value changes share one channel: a set
// made after all of them wakes every receiver, and each reads it.
TEST_F(StoreTest, WatchesFromSeveralThreadsShareOneChannel) {
  for (int round = 0; round < 20; ++round) {
    auto store = make();
    constexpr int kThreads = 4;
    std::vector<std::optional<runtime::watch::Receiver<std::uint64_t>>> receivers(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads + 1) std::this_thread::yield();
        receivers[t].emplace(store.watch<std::uint64_t>("example_parameter"));
      });
    }
    ready.fetch_add(1);
    ASSERT_TRUE(store.set("example_parameter", std::uint64_t{100}));
    ASSERT_TRUE(store.set("example_parameter", std::uint64_t{101}));
    threads.clear();
    for (auto& rx : receivers) EXPECT_EQ(*rx->borrow_and_update(), 101u);
    ASSERT_TRUE(store.set("example_parameter", std::uint64_t{102}));
    for (auto& rx : receivers) {
      EXPECT_TRUE(rx->has_changed());
      EXPECT_EQ(*rx->borrow(), 102u);
    }
  }
}

TEST_F(StoreTest, PeersAndScopesAreTyped) {
  using O = types::ValueObject;
  auto env = std::make_shared<TestLayer>();
  env->values = {{"transports_discovered_peers",
                  Value::array({Value(O{{"address", Value(" ws://h ")}, {"type", Value("Force")}})})},
                 {"user_collection_sync_scopes", Value(O{{"tasks", Value("lumepeersonly")}})}};
  auto store = make({env});
  auto peers = store.get<DiscoveredPeerList>("transports_discovered_peers");
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].address.buffer(), "ws://h");
  EXPECT_EQ(peers[0].type, types::DiscoveredPeerType::Force);
  EXPECT_EQ(store.get<SyncScopeMap>("user_collection_sync_scopes"),
            (SyncScopeMap{{"tasks", types::SyncScope::LumePeersOnly}}));
  ASSERT_TRUE(store.set("user_collection_sync_scopes", SyncScopeMap{{"notes", types::SyncScope::LocalPeerOnly}}));
  EXPECT_EQ(store.get_value("user_collection_sync_scopes").value(), Value(O{{"notes", Value("LocalPeerOnly")}}));
  // A typed value the validator refuses is refused before it is published.
  EXPECT_EQ(store.set("user_collection_sync_scopes", SyncScopeMap{{"__internal", types::SyncScope::AllPeers}})
                .error()
                .kind(),
            Error::Kind::Validation);
}

TEST_F(StoreTest, ValidButUnconvertibleLayerValueStartsAtTheDefault) {
  // The validator takes any discovery hint; a hint that is not text cannot become a peer. Such a
  // value in a file or the environment must not stop the start.
  auto env = std::make_shared<TestLayer>();
  env->values = {{"transports_discovered_peers",
                  Value::array({Value(types::ValueObject{{"address", Value("ws://h")}, {"discovery_hint", Value::u64(1)}})})}};
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks scoped({sink});
  auto store = make({env});
  EXPECT_TRUE(store.get<DiscoveredPeerList>("transports_discovered_peers").empty());
  EXPECT_EQ(count(*sink, logging::Level::Warn, "the value for transports_discovered_peers could not be converted"), 1u);
}

TEST_F(StoreTest, AccessByName) {
  auto store = make();
  EXPECT_EQ(store.get_value("nope").error(), Error::unknown_parameter("nope"));
  EXPECT_EQ(store.set_value("param_a", Value::u64(12), PersistMode::MemoryOnly).value(), Value::u64(12));
  EXPECT_EQ(store.get<std::uint64_t>("param_a"), 12u);
  EXPECT_FALSE(store.set_value("param_a", Value::u64(30), PersistMode::MemoryOnly));
  EXPECT_EQ(store.get_value("param_a").value(), Value::u64(12));

  using O = types::ValueObject;
  ASSERT_TRUE(store.set_value("param_merge_map", Value(O{{"a", 1}, {"b", 2}}), PersistMode::MemoryOnly));
  EXPECT_EQ(store.set_value("param_merge_map", Value(O{{"b", 3}, {"c", 4}}), PersistMode::MemoryOnly).value(),
            Value(O{{"a", 1}, {"b", 3}, {"c", 4}}));
  EXPECT_EQ(store.set_value("param_merge_map", Value::u64(1), PersistMode::MemoryOnly).error().kind(),
            Error::Kind::TypeMismatch);
  ASSERT_TRUE(store.set_value("zql_request_history_qualifiers", Value(O{{"failed", true}}), PersistMode::MemoryOnly));
  ASSERT_TRUE(store.set_value("zql_request_history_qualifiers", Value(O{{"manual", false}}), PersistMode::MemoryOnly));
  EXPECT_EQ(store.get<ValueMap>("zql_request_history_qualifiers"), (O{{"failed", true}, {"manual", false}}));
  ASSERT_TRUE(store.set_value("zql_default_directives", Value(O{{"x", 1}}), PersistMode::MemoryOnly));
  ASSERT_TRUE(store.set_value("zql_default_directives", Value(O{{"y", 1}}), PersistMode::MemoryOnly));
  EXPECT_EQ(store.get<ValueMap>("zql_default_directives"), (O{{"y", 1}}));

  EXPECT_EQ(store.reset("param_b", PersistMode::MemoryOnly).value(), Value::u64(2));
  EXPECT_EQ(store.reset("param_a", PersistMode::MemoryOnly).value(), Value::u64(11));
  EXPECT_EQ(store.get<std::uint64_t>("param_a"), 11u);
  ASSERT_TRUE(store.set_value("param_string", Value("x"), PersistMode::MemoryOnly));
  ASSERT_TRUE(store.reset_all(PersistMode::MemoryOnly));
  EXPECT_EQ(store.get<std::string>("param_string"), "default");
  EXPECT_EQ(store.get<ValueMap>("zql_request_history_qualifiers"), O{});
  // Persist reaches the file layer, which cannot write here: the error comes back unchanged.
  EXPECT_EQ(store.set_value("param_a", Value::u64(13), PersistMode::Persist).error().kind(),
            Error::Kind::ConfigFileWrite);

  EXPECT_TRUE(store.is_default("example_parameter", Value::u64(42)));
  EXPECT_FALSE(store.is_default("example_parameter", Value::i64(42)));
  auto all = store.get_all_values();
  EXPECT_EQ(all.size(), 422u - 21u);
  EXPECT_FALSE(all.contains("bounded_time"));
  EXPECT_FALSE(all.contains("param_a"));
  EXPECT_EQ(all.at("example_parameter"), Value::u64(42));
  EXPECT_EQ(all.at("example_bool_parameter"), Value(true));
  EXPECT_TRUE(all.contains("zql_strict_mode"));
}

TEST_F(StoreTest, UpdateRetriesAreBounded) {
  auto moving = std::make_shared<TestLayer>();
  moving->watched = "param_a";
  auto store = make({moving});
  moving->reads = 0;
  moving->moving = true;
  moving->values["param_a"] = Value::u64(13);
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks scoped({sink});
  ParameterStore::try_update(*store.inner(), "param_a");
  EXPECT_EQ(moving->reads.load(), 11);
  EXPECT_EQ(count(*sink, logging::Level::Warn, "resolve-update loop exhausted retries"), 1u);
  EXPECT_EQ(store.get<std::uint64_t>("param_a"), 11u);  // nothing published
  // Several names: each gives up on its own, with its own line.
  ParameterStore::try_update_impl(*store.inner(), {"param_b", "param_a"});
  std::vector<std::string> gave_up;
  for (const auto& r : sink->events()) {
    if (r.level != logging::Level::Warn || !r.message.starts_with("resolve-update loop exhausted retries")) continue;
    gave_up.push_back(field_text(r, "parameter_name") + "/" + field_text(r, "retries"));
  }
  EXPECT_EQ(gave_up, (std::vector<std::string>{"param_a/10", "param_b/10", "param_a/10"}));
  EXPECT_EQ(moving->reads.load(), 22);
  moving->moving = false;
  moving->reads = 0;
  ParameterStore::try_update(*store.inner(), "param_a");
  EXPECT_EQ(moving->reads.load(), 1);
  EXPECT_EQ(store.get<std::uint64_t>("param_a"), 13u);
  auto quiet = std::make_shared<logging::CaptureSink>();
  {
    logging::ScopedSinks only({quiet});
    ParameterStore::try_update(*store.inner(), "not_declared");  // skipped quietly
  }
  EXPECT_TRUE(quiet->events().empty());
}

// What a resolution hands the publication step when the value does not suit the declared type:
// a variant the type does not take is dropped without a word, a value that does not convert or
// was validated for another type is logged once at ERROR; neither publishes nor asks for another
// resolution.
TEST_F(StoreTest, ResolvedValuesThatCannotBePublishedLeaveTheChannelAlone) {
  auto store = make();
  const auto& inner = *store.inner();
  struct Case {
    std::string_view parameter;
    ValidatedValue resolved;
    std::string error;  // the ERROR line's `error` field; empty: nothing logged
  };
  const std::string bug = ". This is likely a bug in Zelto. Please report it!";
  const Case cases[] = {
      {"param_a", {Value::i64(-1), TypeId::U64, "u64"}, ""},
      {"param_string", {Value(), TypeId::String, type_name(TypeId::String)}, ""},
      {"param_bool", {Value::u64(1), TypeId::Bool, "bool"}, ""},
      {"param_map", {Value::binary(std::string_view("x")), TypeId::ValueMap, type_name(TypeId::ValueMap)}, ""},
      {"test_preferred_transport",
       {Value::u64(300), TypeId::U8, "u8"},
       "type conversion error: Unable to coerce a system parameter into a concrete value of type u8" + bug},
      {"param_secs",
       {Value::u64(5), TypeId::Minutes, type_name(TypeId::Minutes)},
       "type error: Attempting to coerce a validated system parameter, which is safely coercible into "
       "zelto_configuration::types::Minutes, into a zelto_configuration::types::Seconds instead" + bug},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.parameter));
    const Value before = store.get_value(c.parameter).value();
    const SenderRecord& sender = inner.senders.at(c.parameter);
    bool stale = false;
    auto sink = std::make_shared<logging::CaptureSink>();
    {
      logging::ScopedSinks scoped({sink});
      std::vector<std::uint64_t> versions;
      for (const auto& layer : inner.layers) versions.push_back(layer->version());
      ParameterStore::publish_resolved(inner, sender, c.resolved, versions, stale);
    }
    EXPECT_FALSE(stale);
    EXPECT_EQ(store.get_value(c.parameter).value(), before);
    const auto errors = errors_of(*sink);
    if (c.error.empty()) {
      EXPECT_TRUE(sink->events().empty());
      continue;
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].target, "zelto_configuration::store");
    EXPECT_EQ(errors[0].message, fmt::format("the validated value in the system parameter store for `{}` ({}) "
                                             "couldn't be coerced into a {}, which should never happen",
                                             c.parameter, c.resolved.debug_string(),
                                             sender.index_record->type_name));
    EXPECT_EQ(field_text(errors[0], "error"), c.error);
  }
}

// Validators that take any number of their kind let through numbers the type cannot hold; such a
// value reaches the store by name (ALTER SYSTEM) and is refused at publication, where the
// parameter keeps the value it had, while the update of every other parameter goes on.
TEST_F(StoreTest, AnUnconvertibleWriteKeepsThePublishedValue) {
  auto store = make();
  auto action = store.watch<AtCapacityAction>("mesh_chooser_at_capacity_action");
  auto flags = store.watch<std::uint32_t>("test_zql_feature_flags");
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks scoped({sink});
  ASSERT_TRUE(store.set_value("mesh_chooser_at_capacity_action", Value::u64(7), PersistMode::MemoryOnly));
  ASSERT_TRUE(store.set_value("test_zql_feature_flags", Value::u64(5'000'000'000), PersistMode::MemoryOnly));
  EXPECT_EQ(*action.borrow(), AtCapacityAction::Reject);
  EXPECT_FALSE(action.has_changed());
  EXPECT_EQ(*flags.borrow(), 0u);
  EXPECT_FALSE(flags.has_changed());
  auto errors = errors_of(*sink);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].message.starts_with(
      "the validated value in the system parameter store for `mesh_chooser_at_capacity_action` ("));
  EXPECT_EQ(field_text(errors[0], "error"),
            "type conversion error: Unable to coerce a system parameter into a concrete value of type "
            "zelto_configuration::types::AtCapacityAction. This is likely a bug in Zelto. Please report it!");
  EXPECT_TRUE(errors[1].message.starts_with(
      "the validated value in the system parameter store for `test_zql_feature_flags` ("));

  // The all-parameters form meets both again and still publishes a value written meanwhile.
  ASSERT_TRUE(file_->set("param_c", find_parameter("param_c")->validate_value(Value::u64(9)).value(),
                         PersistMode::MemoryOnly));
  std::vector<std::string_view> names;
  for (const auto& [name, record] : parameter_index()) names.push_back(name);
  ParameterStore::try_update_impl(*store.inner(), names);
  EXPECT_EQ(store.get<std::uint64_t>("param_c"), 9u);
  EXPECT_EQ(errors_of(*sink).size(), 4u);
  EXPECT_EQ(*action.borrow(), AtCapacityAction::Reject);
}

// A sender record whose channel carries another type than its parameter's: the update logs the
// type error and publishes nothing.
TEST_F(StoreTest, ASenderOfAnotherTypeIsLoggedAndNotPublished) {
  auto store = make();
  auto& record = store.inner()->senders.at("param_b");
  auto [tx, rx] = runtime::watch::channel<bool>(false);
  record.sender = std::make_unique<TypedSender<bool>>(std::move(tx));
  ASSERT_TRUE(file_->set("param_b", find_parameter("param_b")->validate_value(Value::u64(8)).value(),
                         PersistMode::MemoryOnly));
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks scoped({sink});
  ParameterStore::try_update(*store.inner(), "param_b");
  auto errors = errors_of(*sink);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "Failed to update sender. This is likely a bug in Zelto. Please report it!");
  EXPECT_EQ(field_text(errors[0], "error"), "type error: expected param_b sender to have type " +
                                                type_id_string(TypeId::U64) + ", got " +
                                                type_id_string(TypeId::U64));
  EXPECT_FALSE(*rx.borrow());
  EXPECT_FALSE(rx.has_changed());
}

// The guarded publication of one sender record: it publishes a different value only while every
// snapshot version still matches, and says so.
TEST_F(StoreTest, SenderRecordPublishesOnlyCurrentChangedValues) {
  auto moving = std::make_shared<TestLayer>();
  auto store = make({moving});
  const auto& inner = *store.inner();
  const SenderRecord& record = inner.senders.at("param_c");
  auto snapshot = [&] {
    std::vector<std::uint64_t> v;
    for (const auto& layer : inner.layers) v.push_back(layer->version());
    return v;
  };
  auto rx = store.watch<std::uint64_t>("param_c");
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks scoped({sink});

  // The value already published: no change, nobody woken, no line but the trace one.
  bool stale = false;
  EXPECT_EQ(record.update_if_current<std::uint64_t>(3, inner.layers, snapshot(), stale).value(), false);
  EXPECT_FALSE(stale);
  EXPECT_FALSE(rx.has_changed());

  // A layer that moved since the snapshot: stale, nothing published, nothing logged.
  auto before = snapshot();
  moving->ver += 1;
  EXPECT_EQ(record.update_if_current<std::uint64_t>(4, inner.layers, before, stale).value(), false);
  EXPECT_TRUE(stale);
  EXPECT_EQ(*rx.borrow(), 3u);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(sink->events().empty());

  // A snapshot shorter than the layers compares only its own length: the moved layer is last.
  stale = false;
  before.pop_back();
  before.pop_back();  // the in-memory layer, then the moved one
  EXPECT_EQ(record.update_if_current<std::uint64_t>(4, inner.layers, before, stale).value(), true);
  EXPECT_FALSE(stale);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(*rx.borrow_and_update(), 4u);
  ASSERT_EQ(sink->events().size(), 1u);
  const auto modified = sink->events()[0];
  EXPECT_EQ(modified.level, logging::Level::Info);
  EXPECT_EQ(modified.message, "system parameter modified");
  EXPECT_EQ(field_text(modified, "parameter_name"), "param_c");
  EXPECT_EQ(field_text(modified, "previous_value"), "3");
  EXPECT_EQ(field_text(modified, "value"), "4");

  // Without receivers the value is stored all the same; a later receiver reads it.
  { auto gone = std::move(rx); }
  EXPECT_EQ(record.update_if_current<std::uint64_t>(5, inner.layers, snapshot(), stale).value(), true);
  EXPECT_EQ(store.get<std::uint64_t>("param_c"), 5u);

  // Another value type: the type error names the parameter and both types; nothing changes.
  auto wrong = record.downcast_sender_dynamically<bool>();
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), Error::type_mismatch("expected param_c sender to have type " +
                                                type_id_string(TypeId::Bool) + ", got " +
                                                type_id_string(TypeId::U64)));
  EXPECT_EQ(record.update_if_current<bool>(true, inner.layers, snapshot(), stale).error(), wrong.error());
  EXPECT_EQ(store.get<std::uint64_t>("param_c"), 5u);
}

TEST_F(StoreTest, ListenerCatchesUpAfterLag) {
  auto store = make();
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks scoped({sink});
  // Five writes straight into the layer (capacity 2) before the listener runs: it lags.
  const char* names[] = {"param_a", "param_b", "param_c", "param_d", "param_secs"};
  for (const char* name : names) {
    auto v = find_parameter(name)->validate_value(Value::u64(15)).value();
    ASSERT_TRUE(file_->set(name, v, PersistMode::MemoryOnly));
  }
  EXPECT_EQ(store.get<std::uint64_t>("param_a"), 11u);
  drain();
  EXPECT_EQ(count(*sink, logging::Level::Warn, "lag detected for layer updates (missed 3 events)"), 1u);
  EXPECT_EQ(store.get<std::uint64_t>("param_a"), 15u);
  EXPECT_EQ(store.get<std::uint64_t>("param_d"), 15u);
  EXPECT_EQ(store.get<Seconds>("param_secs"), Seconds{15});
  // A later single change arrives as an ordinary event.
  ASSERT_TRUE(file_->set("param_b", find_parameter("param_b")->validate_value(Value::u64(4)).value(),
                         PersistMode::MemoryOnly));
  drain();
  EXPECT_EQ(store.get<std::uint64_t>("param_b"), 4u);
}

TEST_F(StoreTest, ShutdownTwiceKeepsValues) {
  auto store = make();
  auto rx = store.watch<std::string>("param_string");
  rt_.block_on(store.shutdown());
  rt_.block_on(store.shutdown());
  EXPECT_EQ(*rx.borrow(), "default");
  // The listener went with the shutdown: a layer's change no longer reaches the channel, while
  // the layers stay readable.
  ASSERT_TRUE(file_->set("param_string", find_parameter("param_string")->validate_value(Value("x")).value(),
                         PersistMode::MemoryOnly));
  drain();
  EXPECT_EQ(*rx.borrow(), "default");
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(store.get_value("param_string").value(), Value("x"));
}

TEST(StoreDeathTest, WrongTypeOrNameEndsTheProcess) {
  runtime::RuntimeOptions o;
  o.flavor = runtime::Flavor::current_thread;
  auto rt = std::move(*runtime::Runtime::create(o));
  utils::TaskExecutor executor(rt.handle());
  auto file = std::make_shared<PersistableFileLayer>(std::filesystem::path("/x/o.json"), PersistableFileLayer::Map{}, 2);
  auto store = ParameterStore::create(executor, {file}, file);
  EXPECT_DEATH((void)store.get<std::uint64_t>("nope"), "cannot watch unknown parameter nope");
  EXPECT_DEATH((void)store.get<std::uint64_t>("param_ms"), "failed to downcast sender statically");
  EXPECT_DEATH((void)store.cached<std::uint64_t>("nope"), "cannot watch unknown parameter nope");
}

}  // namespace
}  // namespace zelto::configuration

namespace zelto::configuration {
namespace {

TEST_F(StoreTest, StreamAllValues) {
  auto store = make();
  // The publications feed the streams: a stream of 419 parameters runs no task of its own, and
  // one whose reader is gone takes nothing from the others.
  const std::size_t tasks_before = rt_.handle().core().live_tasks();
  auto stream = store.stream_all_values();
  std::optional<ParameterValueStream> dropped(store.stream_all_values());
  EXPECT_EQ(rt_.handle().core().live_tasks(), tasks_before);
  dropped.reset();
  ASSERT_TRUE(store.set("param_bool", true));
  {
    // The stream dropped before it read anything left at that publication.
    std::lock_guard lock(store.inner()->feeds_mu);
    EXPECT_EQ(store.inner()->feeds.size(), 1u);
  }
  std::map<std::string, Value> first;
  rt_.block_on([&]() -> runtime::Task<void> {
    for (int i = 0; i < 422; ++i) {
      auto item = co_await stream.next();
      if (!item) co_return;
      first.insert_or_assign(item->first, item->second);
    }
  }());
  EXPECT_EQ(first.size(), 422u);  // hidden parameters included
  EXPECT_EQ(first.at("param_a"), Value::u64(11));
  ASSERT_TRUE(store.set_value("param_a", Value::u64(12), PersistMode::MemoryOnly));
  ASSERT_TRUE(store.set_value("param_a", Value::u64(13), PersistMode::MemoryOnly));
  ASSERT_TRUE(store.set_value("param_b", Value::u64(2), PersistMode::MemoryOnly));  // unchanged: no item
  ASSERT_TRUE(store.set_value("param_c", Value::u64(5), PersistMode::MemoryOnly));
  std::vector<std::pair<std::string, Value>> later;
  rt_.block_on([&]() -> runtime::Task<void> {
    for (int i = 0; i < 2; ++i) later.push_back(*co_await stream.next());
  }());
  std::sort(later.begin(), later.end(), [](auto& a, auto& b) { return a.first < b.first; });
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0], (std::pair<std::string, Value>{"param_a", Value::u64(13)}));
  EXPECT_EQ(later[1], (std::pair<std::string, Value>{"param_c", Value::u64(5)}));
}

// A stream outlives the store handle it came from and ends once the store's channels are gone.
TEST_F(StoreTest, AValueStreamEndsWithTheStore) {
  std::optional<ParameterStore> store(make());
  auto stream = store->stream_all_values();
  ASSERT_TRUE(store->set_value("param_a", Value::u64(14), PersistMode::MemoryOnly));
  store.reset();
  std::size_t items = 0;
  bool ended = false;
  rt_.block_on([&]() -> runtime::Task<void> {
    for (int i = 0; i < 1000 && !ended; ++i) {
      auto item = co_await stream.next();
      if (!item) {
        ended = true;
      } else {
        ++items;
        if (item->first == "param_a") { EXPECT_EQ(item->second, Value::u64(14)); }
      }
    }
  }());
  EXPECT_TRUE(ended);
  EXPECT_EQ(items, parameter_index().size());
}

}  // namespace
}  // namespace zelto::configuration

namespace zelto::configuration {
namespace {

// Changes made from a thread outside the runtime, faster than the update listener drains its
// capacity-2 channel: the listener lags, yet a watcher on the runtime must see every change.
TEST(StoreWakeUpTest, WatcherSeesEveryChangeAcrossLag) {
  runtime::RuntimeOptions o;
  o.worker_threads = 2;
  auto rt = std::move(*runtime::Runtime::create(o));
  utils::TaskExecutor executor(rt.handle());
  auto file = std::make_shared<PersistableFileLayer>(std::filesystem::path("/nonexistent/dir/overrides.json"),
                                                     PersistableFileLayer::Map{}, 2);
  auto store = ParameterStore::create(executor, LayerList{file}, file);
  std::atomic<std::uint64_t> seen{0};
  std::atomic<bool> stop{false};
  auto watch = [](runtime::watch::Receiver<std::uint64_t> rx, std::atomic<std::uint64_t>* seen,
                  std::atomic<bool>* stop) -> runtime::Task<void> {
    while (!stop->load()) {
      if (!co_await rx.changed()) co_return;
      (void)rx.borrow_and_update();
      seen->fetch_add(1);
    }
  };
  auto watcher = rt.handle().spawn("watcher", watch(store.watch<std::uint64_t>("example_parameter"), &seen, &stop));
  int lost = 0;
  for (int i = 0; i < 3000 && lost == 0; ++i) {
    auto before = seen.load();
    ASSERT_TRUE(store.set_value("example_parameter", Value::u64(100 + i % 2), PersistMode::MemoryOnly));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (seen.load() == before) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "watcher not woken after change " << i;
        ++lost;
        break;
      }
      std::this_thread::yield();
    }
  }
  stop = true;
  ASSERT_TRUE(store.set_value("example_parameter", Value::u64(7), PersistMode::MemoryOnly));
  (void)rt.block_on(watcher.join());
}

}  // namespace
}  // namespace zelto::configuration
