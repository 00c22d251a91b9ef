// The service over real databases: the stored layout read back with the sqlcipher tool, values
// decoded by python3-cbor2, and the writer, the vacuum and the reads through the service itself.
#include "system_info/system_info.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <cmath>
#include <limits>

#include "backend_in_memory/flaky_backend_test_support.h"
#include "backend_sqlite3/environment.h"
#include "backend_sqlite3/opening/builder.h"
#include "backend_sqlite3/opening/builder_test_support.h"
#include "configuration/host_test_support.h"
#include "logging/test_sink.h"
#include "runtime/select.h"
#include "runtime/time.h"
#include "system_info/backend_sqlite3_callback.h"
#include "system_info/implementation.h"
#include "system_info/records.h"
#include "system_info/test_support.h"
#include "system_info/metrics.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "zql_shared/collection_change_notifier.h"

namespace zelto::system_info {
namespace {

using namespace std::chrono_literals;
using backend_sqlite3::testing::MetricsCapture;
using types::Value;

// The apostrophe is deliberate: the builder takes the text as it stands, while query() has to
// double the quote for SQL. VacuumGoesOnPastAnUndecodableRow spells the doubled form out by hand,
// so a new passphrase must be changed there too.
constexpr std::string_view kPassphrase = "it's a secret";

// Upper case, high nibble first, as SQLite's own hex() prints, so strings made here can be
// compared with what query() returns: 0xD4 gives "D4".
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// Runs the whole service over a backend that the test chooses. The stamps come from now_, which a
// test sets before it sends, and stored_ hears each payload once the writer has dealt with it;
// that is how a test knows when rows can be checked. Tests open first, then take senders, send,
// call wait_stored with the exact number of payloads, and read.
class SystemInfoTest : public ::testing::Test {
 protected:
  SystemInfoTest() {
    // The notifier has to be registered before a test opens the service, because over_backend
    // looks it up in the registry at that moment.
    service_registry::ServiceRegistry registry = host_.registry();  // shares the host's services
    (void)registry.register_service(zql_shared::CollectionChangeNotifier());
  }
  // The service is shut down while the members are still alive: its timestamper reads now_ through
  // `this`, and the shutdown itself is run on host_.
  ~SystemInfoTest() override { close(); }

  // Opens the same directory each time, so a test can close(), change the database with the tool
  // and open it again with the rows still there.
  void open_sqlite() {
    auto built = host_.run(backend_sqlite3::Backend::builder(dir_ / "zelto_system_info", host_.registry())
                               .with_encryption(std::string(kPassphrase))
                               .build());
    ASSERT_TRUE(built.has_value()) << built.error().debug();
    open_over(std::move(*built));
  }

  void open_over(std::shared_ptr<store_backend::Backend> backend) {
    // The fixture keeps a reference of its own, so that tests can call vacuum_once and table() on
    // the very backend the service uses. close() counts on it being the last one left.
    backend_ = backend;
    Options options;
    // The stamp is read when a value is sent, not when it is written: setting now_ between two
    // sends gives them different seconds even if both are stored in one batch.
    options.timestamper = [this] { return now_.load(); };
    auto made = host_.run(SystemInfo::over_backend(std::move(backend), host_.registry(), std::move(options)));
    ASSERT_TRUE(made.has_value()) << made.error().message();
    info_.emplace(std::move(*made));
    // Subscribed before any sender exists, so the counts given to wait_stored start at the first
    // payload of the test.
    stored_ = info_->subscribe_payloads();
  }

  // Each namespace can be taken once per opened service, so a test keeps the sender instead of
  // asking again. On a refusal the test is marked failed and goes on with a no-op sender rather
  // than a null pointer.
  AbstractSystemInfoSender sender(std::string_view ns) {
    auto s = info_->register_namespace(ns);
    if (!s) ADD_FAILURE() << s.error().message();
    return s ? *s : std::make_shared<NoopSystemInfoSender>();
  }

  // Waits (at most ten seconds) until the writer has handled `n` more payloads; what they were.
  std::vector<Payload> wait_stored(std::size_t n) {
    // Counts payloads, not rows: removals, clears, replaced values and values dropped by the
    // writer all count. The receiver moves on, so a second call waits for payloads after those
    // already returned.
    return host_.run(testing::wait_stored(*stored_, n));
  }

  // Can be called twice, as when a test closes early and the destructor follows: the second call
  // finds info_ and backend_ empty. The wait below ends once the fixture holds the only reference,
  // or after 2000 naps of a millisecond, so a reference held elsewhere delays a test but cannot
  // hang it.
  void close() {
    if (info_) (void)host_.run(info_->shutdown());
    info_.reset();
    stored_.reset();
    // The writer and the vacuum let go of the backend as they unwind, just after the shutdown.
    for (int i = 0; i < 2000 && backend_ && backend_.use_count() > 1; ++i) std::this_thread::sleep_for(1ms);
    backend_.reset();
  }

  // What the sqlcipher tool answers to `select` on the database.
  std::string query(std::string_view select) {
    // Inside an SQL string a single quote is written twice, so a'b becomes a''b; without this the
    // quote in the passphrase would end the literal early.
    const auto literal = [] {
      std::string out;
      for (char c : kPassphrase) out += c == '\'' ? std::string("''") : std::string(1, c);
      return out;
    }();
    auto result = backend_sqlite3::testing::run_cli("sqlcipher", dir_ / "zelto_system_info" / "db.sql",
                                                    "PRAGMA key = '" + literal + "';\n" + std::string(select) + "\n");
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return result.output;
  }

  // The table's rows as "<key hex> <value hex>" lines, in key order.
  std::string rows() { return query("SELECT hex(k) || ' ' || hex(v) FROM system_info ORDER BY k;"); }

  // Gives vacuum_once the handle it asks for. Both results are dereferenced unchecked, so the
  // service must be open, which guarantees that the table exists. The handle is used after the
  // transaction that found it has ended.
  store_backend::Table table() {
    auto txn = host_.run(backend_->read_transaction());
    auto t = host_.run((*txn)->open_table("system_info"));
    return **t;
  }

  // Declared first and so destroyed last: the members below are opened, run and shut down on this
  // host. In the same way dir_ outlives the backend whose database lies in it.
  configuration::test_host::Host host_{2};
  test_support::TempDir dir_{"zelto-system-info"};
  // Atomic, since the service's timestamper reads it while the test changes it. Unless a test sets
  // it, all values are stamped with second 1, and two sends to one key then share a row.
  std::atomic<std::uint64_t> now_{1};
  std::shared_ptr<store_backend::Backend> backend_;
  std::optional<SystemInfo> info_;
  std::optional<runtime::broadcast::Receiver<Payload>> stored_;
};

bool have_sqlcipher() { return test_support::tool_available("sqlcipher"); }

// --------------------------------------------------------------------------------- stored layout

TEST_F(SystemInfoTest, RowsFollowTheLayoutNewestFirstOnePerSecond) {
  if (!have_sqlcipher()) GTEST_SKIP() << "the sqlcipher tool is not installed";
  open_sqlite();
  auto core = sender("core");
  core->send("a", Value(true));
  // Sent out of time order on purpose: the order of the rows must come from the stamps, not from
  // the order of arrival.
  for (std::uint64_t t : {100, 300, 200, 0}) {
    now_ = t;
    core->send("b", Value::u64(t));
  }
  now_ = 7;
  core->send("c", Value::u64(1));
  core->send("c", Value::u64(2));  // the same second: replaces the first
  // Seven payloads but six rows, as the two values of "c" share a key and a second.
  wait_stored(7);
  // The stamp is stored negated so that a plain ascending scan meets the newest first: 300 becomes
  // FF..FED4, which sorts before 200 (FF..FF38) and 100 (FF..FF9C). Second 0 is the exception,
  // since it negates to itself and so sorts ahead of them all. After the space comes the CBOR
  // value, such as 19012C for 300.
  EXPECT_EQ(rows(),
            "02636F72650002610002FFFFFFFFFFFFFFFF00 F5\n"
            // 0 is eight zero bytes, each written 00 FF
            "02636F7265000262000200FF00FF00FF00FF00FF00FF00FF00FF00 00\n"
            "02636F72650002620002FFFFFFFFFFFFFED400 19012C\n"
            "02636F72650002620002FFFFFFFFFFFFFF3800 18C8\n"
            "02636F72650002620002FFFFFFFFFFFFFF9C00 1864\n"
            "02636F72650002630002FFFFFFFFFFFFFFF900 02");
}

// The values' bytes as an outside decoder reads them.
TEST_F(SystemInfoTest, ValuesAreTheirCborEncoding) {
  if (!have_sqlcipher()) GTEST_SKIP() << "the sqlcipher tool is not installed";
  open_sqlite();
  auto logs = sender("logs");
  logs->send("enabled", Value(true));
  logs->send("count", Value::u64(500));
  logs->send("absent", Value::null());
  // Given with "b" first, yet stored with "a" first: the expected bytes below fix the order of the
  // members, so equal objects have one encoding here.
  logs->send("metadata", Value::object({{"b", Value::u64(1)}, {"a", Value(std::string("x"))}}));
  // Static because at() returns a reference into this object, and the key of that folder is a view
  // of a string held in its map.
  static const IndexedFolder<SyncScopeEntries> kScopes(kSyncScopesFolder);
  const SyncScopeEntries scopes{{types::SyncScope::LocalPeerOnly,
                                 DateTimeNs(std::chrono::sys_days(std::chrono::year(2024) / 5 / 6)) + 7h + 8min + 9s,
                                 SyncScopeSetBy::AlterSystem}};
  // The record has its own encoding, so its bytes are sent as they are rather than being turned
  // into a Value first.
  sender(kSyncScopesNamespace)->send_cbor(kScopes.at("cars").key, to_cbor(scopes));
  wait_stored(5);
  const std::string listed = rows();
  std::string values;
  // Keeps the part after the first space of each line; the key before it is hex and holds no
  // space. The last line may lack a newline: find then gives npos, min turns that into the size,
  // and end + 1 finishes the loop.
  for (std::size_t at = 0; at < listed.size();) {
    const auto end = std::min(listed.find('\n', at), listed.size());
    const auto line = listed.substr(at, end - at);
    values += line.substr(line.find(' ') + 1) + " ";
    at = end + 1;
  }
  // Key order: absent, count, enabled, metadata, then sync_scopes' collection[cars].
  EXPECT_EQ(values, "F6 1901F4 F5 A261616178616201 " + hex(to_cbor(scopes)) + " ");
  // An independent decoder checks the bytes, so an error made alike in the encoder and the decoder
  // under test would still show. The quoting keeps the list one argument, and split() ignores its
  // trailing space.
  const std::string decoded = test_support::run_python(
      "import cbor2, sys\n"
      "print(repr([cbor2.loads(bytes.fromhex(h)) for h in sys.argv[1].split()]))\n",
      test_support::shell_quote(values));
  EXPECT_EQ(decoded,
            "[None, 500, True, {'a': 'x', 'b': 1}, "
            "[{'scope': 'LocalPeerOnly', 'set_at': '2024-05-06T07:08:09Z', 'set_by': 'alter_system'}]]\n");
  // The same row read back through the typed path, which shows that the record's decoder accepts
  // what its encoder wrote.
  auto read = host_.run(info_->get(kSyncScopesNamespace, kScopes.at("cars"))).value();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->first, scopes);
}

// ------------------------------------------------------------------------------------- the writer

TEST_F(SystemInfoTest, RemovalAndClearTouchOnlyTheirFolders) {
  open_sqlite();
  auto store = sender("store");
  auto scopes = sender("sync_scopes");
  // "ab" begins with "a", so a removal that matched by prefix would wrongly take it too.
  for (std::string_view key : {"a", "ab"}) store->send(key, Value::u64(1));
  // The same key in another namespace, which the removal in "store" must leave alone.
  scopes->send("a", Value::u64(1));
  // Two true members of the indexed folder, then three near misses: the bare base key, and two
  // longer names that only start with it.
  for (std::string_view key : {"collection[x]", "collection[y]", "collection", "collections[z]", "collection_x[1]"}) {
    scopes->send(key, Value::u64(2));
  }
  store->send_removal("a");
  scopes->send_clear("collection");
  // Two, one and five values plus the removal and the clear. Both senders feed the one writer in
  // order, so the removal and the clear find the earlier values already written.
  wait_stored(10);
  auto dumped = host_.run(info_->dump());
  ASSERT_TRUE(dumped.has_value()) << dumped.error().message();
  std::vector<std::string> left;
  for (const auto& e : *dumped) left.push_back(e.ns + "/" + e.key);
  // "collection" clears "collection[...]" and nothing that merely begins with the base key.
  EXPECT_EQ(left, (std::vector<std::string>{"store/ab", "sync_scopes/a", "sync_scopes/collection",
                                            "sync_scopes/collection_x[1]", "sync_scopes/collections[z]"}));
}

TEST_F(SystemInfoTest, BatchesFollowTheLimitAndEachCommitIsAnnounced) {
  // This is the notifier that the fixture's constructor registered and that the service picks up
  // when it opens, so its revision counts the service's commits.
  auto notifier = host_.registry().get<zql_shared::CollectionChangeNotifier>();
  auto changes = notifier->subscribe();
  open_sqlite();
  auto core = sender("core");
  std::vector<std::string> keys;
  for (int i = 0; i < 45; ++i) keys.push_back("k" + std::to_string(i));
  for (const auto& key : keys) core->send(key, Value::u64(1));
  wait_stored(45);
  const auto announced = changes.borrow()->revision_of("system:system_info");
  ASSERT_TRUE(announced.has_value());
  // However the queue was cut, no batch holds more than 20 and each commit is one announcement.
  EXPECT_GE(changes.borrow()->revision(), 3u);
  // The writer runs while the test is still sending, so only bounds can be checked: 45 payloads at
  // 20 a batch need at least three commits, and at most there is one commit per payload.
  // WriterTest fills the queue beforehand and can check the exact number.
  EXPECT_LE(changes.borrow()->revision(), 45u);
  EXPECT_EQ(host_.run(info_->dump_len()).value(), 45u);
}

// A batch whose commit fails is not announced and is counted as dropped, but its payloads still
// reach the receivers: they hear what was published, whether or not it was stored.
TEST_F(SystemInfoTest, AFailedCommitIsCountedAndStillPassedOn) {
  MetricsCapture metrics;
  auto flaky = std::make_shared<backend_in_memory::testing::FlakyBackend>();
  open_over(flaky);
  auto changes = host_.registry().get<zql_shared::CollectionChangeNotifier>()->subscribe();
  auto core = sender("core");
  // Set only after the service is open, because creating the table needs a commit of its own that
  // has to succeed.
  flaky->fail_commits = true;
  core->send("lost", Value::u64(1));
  // The checks below run straight after this wait, so they rely on the writer having counted the
  // loss before it passes the payloads on. The announcement of the next batch is relied on in the
  // same way.
  auto passed = wait_stored(1);
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(std::get<KeyValuePayload>(passed[0].v).key_name, "lost");
  EXPECT_EQ(metrics.counter(info_metrics::UPDATES_DROPPED_INFO.key, {{"reason", "write_txn_commit"}}), 1u);
  EXPECT_EQ(changes.borrow()->revision(), 0u);
  EXPECT_EQ(host_.run(info_->dump_len()).value(), 0u);
  // The next batch is stored and announced.
  flaky->fail_commits = false;
  core->send("kept", Value::u64(2));
  passed = wait_stored(1);
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(std::get<KeyValuePayload>(passed[0].v).key_name, "kept");
  EXPECT_EQ(changes.borrow()->revision(), 1u);
  EXPECT_EQ(host_.run(info_->dump_len()).value(), 1u);
}

TEST_F(SystemInfoTest, ATimestampBeyondTheSignedRangeIsDroppedAlone) {
  MetricsCapture metrics;
  open_sqlite();
  auto core = sender("core");
  // One more than the largest signed 64-bit value, and so the first stamp that has no stored
  // segment.
  now_ = std::uint64_t{1} << 63;
  core->send("late", Value::u64(1));
  now_ = 5;
  core->send("fine", Value::u64(2));
  // The dropped value is passed on as well, hence two payloads and only one row.
  wait_stored(2);
  auto dumped = host_.run(info_->dump()).value();
  ASSERT_EQ(dumped.size(), 1u);
  EXPECT_EQ(dumped[0].key, "fine");
  EXPECT_EQ(metrics.counter(info_metrics::UPDATES_DROPPED_INFO.key, {{"reason", "timestamp"}}), 1u);
}

// ------------------------------------------------------------------------------------- the writer

Payload write_of(std::string ns, std::string key, std::uint64_t timestamp = 1) {
  // The single byte 01 is a complete CBOR item, the number 1, so these rows can be decoded. The
  // stamp is the same by default: payloads that should become separate rows need different keys.
  return Payload{KeyValuePayload{std::move(ns), std::move(key), timestamp, {0x01}}};
}

// Gives 0 when the transaction or the range cannot be opened, so a test that expects 0 should make
// sure that reads are working.
runtime::Task<std::size_t> count_rows(std::shared_ptr<store_backend::Backend> backend, store_backend::Table table) {
  auto txn = co_await backend->read_transaction();
  if (!txn) co_return 0;
  auto rows = co_await (*txn)->get_range(table, store_backend::KeyRange::all(), std::nullopt, false);
  if (!rows) co_return 0;
  std::size_t n = 0;
  // Two ways out: a failed batch ends the loop itself, and an empty result inside means the range
  // is finished. Either way the rows counted so far are returned.
  while (auto batch = co_await rows->next_batch()) {
    if (!*batch) co_return n;
    n += (*batch)->size();
  }
  co_return n;
}

// Writes a row past the service, with whatever bytes the test wants, including ones that no sender
// would produce. A failure at any step gives false, and the caller must assert on the result.
runtime::Task<bool> put_row(std::shared_ptr<store_backend::Backend> backend, store_backend::Table table,
                            store_backend::Bytes key, std::vector<std::uint8_t> value) {
  auto txn = co_await backend->write_transaction();
  if (!txn) co_return false;
  if (!co_await (*txn)->put(table, key, value, false)) co_return false;
  co_return (co_await (*txn)->commit()).has_value();
}

// Checks nothing, so it has to run before a test makes the backend fail; the constructor of
// WriterTest does that. The handle stays usable after the commit, in later transactions.
runtime::Task<store_backend::Table> make_table(std::shared_ptr<store_backend::Backend> backend) {
  auto txn = co_await backend->write_transaction();
  auto table = co_await (*txn)->create_table(implementation::kTableName, false);
  (void)co_await (*txn)->commit();
  co_return *table;
}

// The writer task alone over an in-memory backend, fed through a channel that the test fills and
// closes before the writer starts: the writer drains it and ends, so every batch is known.
class WriterTest : public ::testing::Test {
 protected:
  // table_ is initialised by running on host_ over flaky_, so both must stay declared above it.
  // Creating the table takes a write transaction itself, which is why the count is noted
  // afterwards.
  WriterTest() : table_(host_.run(make_table(flaky_))) { granted_before_ = flaky_->writes; }

  // Runs the writer over `queued` until it ends; what it passed on.
  std::vector<Payload> run_writer(std::vector<Payload> queued) {
    // The sender is given up before the writer starts. With a live sender the writer would wait
    // for more once the queue is empty, and the run below would never return.
    auto [tx, rx] = runtime::mpsc::unbounded_channel<Payload>();
    for (auto& p : queued) EXPECT_TRUE(tx.try_send(std::move(p)).has_value());
    { auto dropped = std::move(tx); }
    // The receiver exists before the writer runs, and the queues in these tests are far below the
    // capacity, so nothing is lost before it is read.
    auto [broadcast, passed] = runtime::broadcast::channel<Payload>(implementation::kPayloadBroadcastCapacity);
    // The parameters are the host's own, so a limit set with host_.try_set is the one the writer
    // reads.
    host_.run(implementation::writer(implementation::WriterParts{
        .payloads = std::move(rx),
        .backend = flaky_,
        .table = table_,
        .params = host_.registry().get<configuration::ParameterStore>(),
        .broadcast = broadcast,
        .notifier = notifier_,
    }));
    // The writer has ended by now, so nothing more can arrive and try_recv may stop at the first
    // empty answer instead of waiting.
    std::vector<Payload> out;
    while (auto p = passed.try_recv()) out.push_back(std::move(*p));
    return out;
  }
  // Leaves out the transaction that created the table, but a put_row in the same test would be
  // included.
  int transactions() const { return flaky_->writes - granted_before_; }
  std::size_t rows() { return host_.run(count_rows(flaky_, table_)); }

  configuration::test_host::Host host_{2};
  std::shared_ptr<backend_in_memory::testing::FlakyBackend> flaky_ =
      std::make_shared<backend_in_memory::testing::FlakyBackend>();
  std::shared_ptr<const zql_shared::CollectionChangeNotifier> notifier_ =
      std::make_shared<const zql_shared::CollectionChangeNotifier>();
  store_backend::Table table_;
  int granted_before_ = 0;
};

TEST_F(WriterTest, AQueueIsTakenInFullBatchesThenTheWriterStopsWhenTheSendersAreGone) {
  logging::LogCapture logs;
  auto changes = notifier_->subscribe();
  std::vector<Payload> queued;
  for (int i = 0; i < 45; ++i) queued.push_back(write_of("core", "k" + std::to_string(i)));
  auto passed = run_writer(queued);
  // 20, 20 and 5: a batch takes what is queued, up to the limit.
  EXPECT_EQ(transactions(), 3);
  EXPECT_EQ(changes.borrow()->revision(), 3u);
  // Payloads are passed on in the order they were queued, across the borders between batches.
  EXPECT_EQ(passed, queued);
  EXPECT_EQ(rows(), 45u);
  EXPECT_TRUE(logs.has("starting"));
  EXPECT_TRUE(logs.has("stopping (sender dropped)"));
}

TEST_F(WriterTest, ALimitChangedDuringABatchAppliesFromTheNext) {
  ASSERT_TRUE(host_.try_set<std::uint64_t>("system_info_max_transaction_batch_elements", 2));
  // The hook is handed the number of write transactions before the current one, so it acts only on
  // the first. By then that batch has been gathered with the limit of 2, and the new limit takes
  // hold from the next: {a, b}, {c}, {d}.
  flaky_->on_write = [this](int before) {
    if (before == granted_before_) (void)host_.try_set<std::uint64_t>("system_info_max_transaction_batch_elements", 1);
  };
  run_writer({write_of("core", "a"), write_of("core", "b"), write_of("core", "c"), write_of("core", "d")});
  // Two, then one and one.
  EXPECT_EQ(transactions(), 3);
  EXPECT_EQ(rows(), 4u);
}

TEST_F(WriterTest, ABatchWhoseTransactionCannotStartIsDroppedWhole) {
  MetricsCapture metrics;
  logging::LogCapture logs;
  auto changes = notifier_->subscribe();
  // The table was already made by the constructor, so the refusal hits the writer alone.
  flaky_->fail_writes = true;
  std::vector<Payload> queued;
  for (int i = 0; i < 7; ++i) queued.push_back(write_of("core", "k" + std::to_string(i)));
  EXPECT_EQ(run_writer(queued), std::vector<Payload>{}) << "nothing of the batch is passed on";
  // The loss is counted per payload, not per batch: one refused transaction adds 7.
  EXPECT_EQ(metrics.counter(info_metrics::UPDATES_DROPPED_INFO.key, {{"reason", "write_txn_create"}}), 7u);
  EXPECT_EQ(changes.borrow()->revision(), 0u);
  std::vector<std::string> sizes;
  // One event carrying the size 7 shows that the batch is reported once as a whole, not once for
  // each payload.
  for (const auto& e : logs.events()) {
    if (e.message != "unexpected error starting a write transaction; batch of system info dropped") continue;
    for (const auto& f : e.fields) {
      if (f.name == "batch_size") sizes.push_back(logging::format_value(f.value));
    }
  }
  EXPECT_EQ(sizes, std::vector<std::string>{"7"});
  flaky_->fail_writes = false;
  EXPECT_EQ(rows(), 0u);
}

TEST_F(WriterTest, AClearOverARowThatIsNotCborDeletesNothing) {
  logging::LogCapture logs;
  // A good row inside the folder to be cleared. The bad one below lies outside it, under "other"
  // in the same namespace, and still makes the clear give up before it deletes this one.
  ASSERT_TRUE(host_.run(put_row(flaky_, table_, implementation::row_key("sync_scopes", "collection[x]", 1), {0x01})));
  // A one-byte integer header with its byte missing.
  ASSERT_TRUE(host_.run(put_row(flaky_, table_, implementation::row_key("sync_scopes", "other", 1), {0x18})));
  // Twice in one batch: each warning is in its own payload's span, not in the one before it too.
  run_writer({Payload{PrefixPayload{"sync_scopes", "collection"}}, Payload{PrefixPayload{"sync_scopes", "collection"}}});
  EXPECT_EQ(rows(), 2u);
  std::vector<std::vector<std::string>> spans;
  for (const auto& e : logs.events()) {
    if (e.message == "unexpected error clearing indexed system info; system info NOT removed") spans.push_back(e.spans);
  }
  ASSERT_EQ(spans.size(), 2u);
  // The last span is the innermost. Exactly one payload span in each event means that the first
  // had been left before the second was entered.
  for (const auto& s : spans) {
    EXPECT_EQ(s.back(), "system_info_payload") << "the payload's span says which one failed";
    EXPECT_EQ(std::count(s.begin(), s.end(), "system_info_payload"), 1);
  }
}

// ------------------------------------------------------------------------------------- the sender

TEST_F(SystemInfoTest, DebouncedSendsHandOverChangesOnly) {
  open_sqlite();
  auto store = sender("store");
  // Only the last value is remembered, not all earlier ones: 3 goes out, the repeated 3 is held
  // back, then 4 goes out, and 3 again because it differs from 4.
  for (std::uint64_t v : {3, 3, 4, 3}) store->send_debounced("n", Value::u64(v));
  // What is remembered belongs to a key, so 3 goes out for "m" although "n" has just had it.
  store->send_debounced("m", Value::u64(3));
  // A removed folder holds nothing: the same value afterwards is stored again.
  store->send_removal("n");
  store->send_debounced("n", Value::u64(3));
  // Three for "n", one for "m", the removal, and the value after it. The two held back never reach
  // the queue.
  auto passed = wait_stored(6);
  std::vector<std::string> seen;
  for (const auto& p : passed) {
    if (const auto* w = std::get_if<KeyValuePayload>(&p.v)) {
      seen.push_back(w->key_name + "=" + hex(w->bytes));
    } else {
      seen.push_back("remove");
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"n=03", "n=04", "n=03", "m=03", "remove", "n=03"}));
  auto n = host_.run(info_->get(std::string_view("store"), Folder<Value>{"n"})).value();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->first, Value::u64(3));
}

// A value that was dropped was not handed over: the filter does not swallow the next one.
TEST_F(SystemInfoTest, DroppedValuesDoNotCountAsSent) {
  MetricsCapture metrics;
  open_sqlite();
  auto store = sender("store");
  // The encoder refuses NaN, so the value is lost on the sender's side before anything is queued.
  const Value nan(std::numeric_limits<double>::quiet_NaN());
  store->send_debounced("f", nan);
  // Counted a second time, which shows that the filter remembers a value only once it has really
  // been queued.
  store->send_debounced("f", nan);
  EXPECT_EQ(metrics.counter(info_metrics::UPDATES_DROPPED_INFO.key, {{"reason", "serialize_value"}}), 2u);
  (void)host_.run(store->shutdown());
  store->send_debounced("g", Value::u64(1));
  store->send_debounced("g", Value::u64(1));
  EXPECT_EQ(metrics.counter(info_metrics::UPDATES_DROPPED_INFO.key, {{"reason", "after_shutdown"}}), 2u);
  // Removals and clears still reach the writer after the sender's shutdown.
  store->send_removal("g");
  store->send_clear("h");
  // The removal and the clear are the first payloads to arrive, so none of the four values dropped
  // above reached the writer.
  auto passed = wait_stored(2);
  ASSERT_EQ(passed.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<KeyPayload>(passed[0].v));
  EXPECT_TRUE(std::holds_alternative<PrefixPayload>(passed[1].v));
}

// ---------------------------------------------------------------------------------- registration

TEST_F(SystemInfoTest, NamespacesAreRegisteredOnce) {
  open_sqlite();
  auto first = info_->register_namespace("store");
  ASSERT_TRUE(first.has_value());
  auto second = info_->register_namespace("store");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "duplicate namespace \"store\" can't be registered");
  EXPECT_EQ(second.error().name(), "DuplicateNamespace");
  (*first)->send("still", Value(true));
  // The refused second registration leaves the first sender working.
  EXPECT_EQ(wait_stored(1).size(), 1u);

  auto noop = SystemInfo::noop();
  for (int i = 0; i < 2; ++i) {
    auto s = noop.register_namespace("store");
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE((*s)->is_noop());
  }
}

TEST(IndexedFolder, KeysAndIdentity) {
  static const IndexedFolder<std::uint64_t> kDocs("collection_num_docs");
  EXPECT_EQ(kDocs.at("tasks").key, "collection_num_docs[tasks]");
  // The addresses are compared, not just the keys: callers keep references and string views, so a
  // second call must not build a new object.
  EXPECT_EQ(&kDocs.at("tasks"), &kDocs.at("tasks"));
  EXPECT_EQ(kDocs.at("").key, "collection_num_docs[]");
  // The index is not escaped or checked, so brackets inside it stay as they are and an empty one
  // is allowed.
  EXPECT_EQ(kDocs.at("a][b").key, "collection_num_docs[a][b]");
}

TEST(Timestamps, SegmentsAndInstants) {
  // The two's complement of 300 in 64 bits, which is 2^64 - 300; its last two bytes are 0x10000 -
  // 0x12C = 0xFED4.
  const std::array<std::uint8_t, 8> minus_300{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xD4};
  EXPECT_EQ(timestamp_segment(300), minus_300);
  EXPECT_EQ(folder_timestamp_to_systemtime(minus_300), Instant(300s));
  EXPECT_EQ(hex(timestamp_segment(1'700'000'000)), "FFFFFFFF9AAC0F00");
  EXPECT_EQ(folder_timestamp_to_systemtime(std::array<std::uint8_t, 7>{}), std::nullopt);
}

// ------------------------------------------------------------------------------------------ reads

TEST_F(SystemInfoTest, ReadsByKeySeriesIndexAndInFull) {
  open_sqlite();
  auto core = sender("core");
  auto store = sender("store");
  for (std::uint64_t t : {100, 200, 300}) {
    now_ = t;
    core->send("a", Value::u64(t));
  }
  // The clock goes backwards here. That is harmless, since stamps only order the values within one
  // key.
  now_ = 5;
  core->send("b", Value(std::string("text")));
  now_ = 1;
  store->send("a", Value::u64(1));
  // The first three are indexes, including the empty one. The last two share the base text but are
  // not "base[...]" and must not turn up in get_indexes.
  for (std::string_view key : {"collection_num_docs[a]", "collection_num_docs[b]", "collection_num_docs[]",
                               "collection_num_docs_x[c]", "collection_num_docs"}) {
    store->send(key, Value::u64(0));
  }
  // Three values and one in "core", then one and five in "store".
  wait_stored(10);

  auto newest = host_.run(info_->get(std::string_view("core"), Folder<std::uint64_t>{"a"})).value();
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(*newest, (std::pair<std::uint64_t, Instant>(300, Instant(300s))));
  auto series = host_.run(info_->get_series(std::string_view("core"), Folder<std::uint64_t>{"a"})).value();
  EXPECT_EQ(series, (std::vector<std::pair<std::uint64_t, Instant>>{{300, Instant(300s)}, {200, Instant(200s)},
                                                                    {100, Instant(100s)}}));
  // A key that was never written is an empty result, not an error.
  EXPECT_EQ(host_.run(info_->get(std::string_view("core"), Folder<std::uint64_t>{"never"})).value(), std::nullopt);

  // The folder holds text but is read as a number: a value of the wrong type is reported as an
  // error and not passed off as absent.
  auto wrong = host_.run(info_->get(std::string_view("core"), Folder<std::uint64_t>{"b"}));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().name(), "Serialization");
  EXPECT_TRUE(wrong.error().message().starts_with("error (de)serializing raw bytes: ")) << wrong.error().message();

  static const IndexedFolder<std::uint64_t> kDocs("collection_num_docs");
  EXPECT_EQ(host_.run(info_->get_indexes(std::string_view("store"), kDocs)).value(),
            (std::set<std::string>{"", "a", "b"}));

  auto dumped = host_.run(info_->dump()).value();
  ASSERT_GE(dumped.size(), 5u);
  EXPECT_EQ(dumped[0].ns + dumped[0].key, "corea");
  EXPECT_EQ(dumped[0].instant, Instant(300s));
  // The three values of "a" come first, though "b" has a stamp too: the key decides before the
  // time does.
  EXPECT_EQ(dumped[3].key, "b");
  EXPECT_EQ(host_.run(info_->dump_len()).value(), dumped.size());
  EXPECT_EQ(dumped.size(), 10u);

}

// A read whose transaction cannot open fails with the storage error's own text, whichever read
// it is, and leaves nothing behind: the next read finds what was stored.
TEST_F(SystemInfoTest, AReadWhoseTransactionCannotOpenFailsWithTheBackendsText) {
  auto flaky = std::make_shared<backend_in_memory::testing::FlakyBackend>();
  open_over(flaky);
  auto core = sender("core");
  core->send("a[x]", Value::u64(7));
  wait_stored(1);
  static const IndexedFolder<std::uint64_t> kA("a");
  // Generic because each read returns a different Result type; the name is printed to tell which
  // read went wrong.
  const auto expect_refused = [&](std::string_view read, auto result) {
    ASSERT_FALSE(result.has_value()) << read;
    EXPECT_EQ(result.error().name(), "Backend") << read;
    EXPECT_EQ(result.error().message(), "read transaction refused") << read;
  };
  // One refusal is used up by one read transaction, so it is set again before each call. After the
  // last, nothing is reset and the reads succeed.
  flaky->failing_reads = 1;
  expect_refused("get", host_.run(info_->get(std::string_view("core"), kA.at("x"))));
  flaky->failing_reads = 1;
  expect_refused("get_series", host_.run(info_->get_series(std::string_view("core"), kA.at("x"))));
  flaky->failing_reads = 1;
  expect_refused("get_indexes", host_.run(info_->get_indexes(std::string_view("core"), kA)));
  flaky->failing_reads = 1;
  expect_refused("dump", host_.run(info_->dump()));
  flaky->failing_reads = 1;
  expect_refused("dump_len", host_.run(info_->dump_len()));
  EXPECT_EQ(host_.run(info_->get(std::string_view("core"), kA.at("x"))).value()->first, 7u);
  EXPECT_EQ(host_.run(info_->dump_len()).value(), 1u);
}

// A service made before its database takes registrations and sends at once; its reads wait for
// the database. Once it arrives the writer stores what was queued, and the read that waited reads
// it. Refused, or never handed over, the reads fail with the reason; handed over after the
// service was shut down, it starts nothing and keeps no hold of the backend.
TEST_F(SystemInfoTest, AServiceMadeBeforeItsDatabaseQueuesUntilItArrives) {
  if (!have_sqlcipher()) GTEST_SKIP() << "the sqlcipher tool is not installed";
  auto built = host_.run(backend_sqlite3::Backend::builder(dir_ / "zelto_system_info", host_.registry())
                             .with_encryption(std::string(kPassphrase))
                             .build());
  ASSERT_TRUE(built.has_value()) << built.error().debug();
  // A copy, because the original is moved into arrive() below. close() can then still wait for the
  // service to let go.
  backend_ = *built;
  Options options;
  options.timestamper = [this] { return now_.load(); };
  auto [made, arrival] = SystemInfo::before_backend(host_.registry(), std::move(options));
  // Copies of a SystemInfo share one service, so the fixture's close() shuts down the one made
  // here.
  info_.emplace(made);
  stored_ = info_->subscribe_payloads();
  auto core = sender("core");
  core->send("a", Value::u64(7));
  now_ = 2;
  core->send("a", Value::u64(8));
  // Started before the database is there, so it can finish only after arrive() below; awaiting it
  // here instead would block the test.
  auto waiting = host_.handle().spawn("read", info_->get(std::string_view("core"), Folder<std::uint64_t>{"a"}));
  ASSERT_TRUE(host_.run(arrival->arrive(std::move(*built))).has_value());
  wait_stored(2);
  auto read = waiting.blocking_join();
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->has_value()) << read->error().message();
  // The value is checked with a new read after both payloads are stored. For the read that waited,
  // only success is checked.
  EXPECT_EQ(host_.run(info_->get(std::string_view("core"), Folder<std::uint64_t>{"a"})).value()->first, 8u);
  // Both values kept their own second while queued: second 2 sorts before second 1, so 08 comes
  // first.
  EXPECT_EQ(query("SELECT hex(v) FROM system_info ORDER BY k;"), "08\n07");

  {
    auto [refused, refusal] = SystemInfo::before_backend(host_.registry());
    // One read waits through the refusal and another starts after it; both must get the same
    // error.
    auto early = host_.handle().spawn("read", refused.dump_len());
    refusal->refuse(store_backend::BackendError::other("no such database"));
    auto late = host_.run(refused.get(std::string_view("core"), Folder<std::uint64_t>{"a"}));
    for (const auto& failed : {early.blocking_join()->error(), late.error()}) {
      EXPECT_EQ(failed.name(), "Backend");
      EXPECT_EQ(failed.message(), "no such database");
    }
    // Registration does not depend on the database, so it still works after a refusal.
    EXPECT_TRUE(refused.register_namespace("core").has_value());
    (void)host_.run(refused.shutdown());
  }
  {
    auto [never, dropped] = SystemInfo::before_backend(host_.registry());
    // Destroying the arrival unused is what fails the reads; without that they would wait for
    // ever.
    dropped.reset();
    auto read = host_.run(never.dump());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), "the system information database was not opened");
    (void)host_.run(never.shutdown());
  }
  {
    test_support::TempDir other("zelto-system-info");
    auto late = host_.run(backend_sqlite3::Backend::builder(other.path(), host_.registry()).build());
    ASSERT_TRUE(late.has_value()) << late.error().debug();
    auto [closed, arrival_after] = SystemInfo::before_backend(host_.registry());
    (void)host_.run(closed.shutdown());
    // Arriving after the shutdown counts as success. A copy is passed in, so the count of 1
    // checked next shows that the service kept no reference to it.
    ASSERT_TRUE(host_.run(arrival_after->arrive(*late)).has_value());
    EXPECT_EQ(late->use_count(), 1);
  }
}

// After shutdown the service refuses, naming what was asked; switched off it finds nothing.
TEST_F(SystemInfoTest, ReadsAfterShutdownAndSwitchedOff) {
  open_sqlite();
  // A copy of the same service. The fixture's close() shuts it down once more at the end, so a
  // second shutdown has to be harmless.
  SystemInfo kept = *info_;
  (void)host_.run(kept.shutdown());
  auto get = host_.run(kept.get(std::string_view("core"), Folder<Value>{"a"}));
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(get.error().message(), "Attempted to get a system info value after the Zelto instance was closed");
  auto len = host_.run(kept.dump_len());
  ASSERT_FALSE(len.has_value());
  // dump_len shares the wording of dump, so the message does not tell the two apart.
  EXPECT_EQ(len.error().message(), "Attempted to dump a system info series after the Zelto instance was closed");
  auto registered = kept.register_namespace("late");
  ASSERT_FALSE(registered.has_value());
  EXPECT_EQ(registered.error().message(), "Attempted to register a new namespace after the Zelto instance was closed");

  auto noop = SystemInfo::noop();
  (void)host_.run(noop.shutdown());
  // Switched off, reads succeed and find nothing even after a shutdown; only a real service turns
  // closed.
  EXPECT_EQ(host_.run(noop.get(std::string_view("core"), Folder<Value>{"a"})).value(), std::nullopt);
  EXPECT_TRUE(host_.run(noop.get_series(std::string_view("core"), Folder<Value>{"a"})).value().empty());
  EXPECT_TRUE(host_.run(noop.dump()).value().empty());
  EXPECT_EQ(host_.run(noop.dump_len()).value(), 0u);
}

// ------------------------------------------------------------------------ the store's database

TEST_F(SystemInfoTest, TheStoreDatabasesEventsBecomeRows) {
  MetricsCapture metrics;
  open_sqlite();
  auto callback = make_backend_callback(sender(kBackendSqlite3Namespace));
  using E = backend_sqlite3::BackendInfoEvent;
  callback(E{E::AutoVacuum{2}});
  backend_sqlite3::IncrementalVacuumStats stats;
  stats.freed = 7;
  stats.failures = 1;
  // The half second has to show up as ".500" in the stored text. The record in
  // ValuesAreTheirCborEncoding has whole seconds and is written without a fraction.
  stats.last = DateTimeNs(std::chrono::sys_days(std::chrono::year(2024) / 5 / 6)) + 7h + 8min + 9s + 500ms;
  stats.duration_us = 30;
  stats.total_duration_us = 90;
  callback(E{E::ReclaimStats{stats}});
  callback(E{E::ReclaimableBytes{1000 * 4096}});
  // A new second, so that the empty mode becomes a second row of "auto_vacuum" beside the 2
  // instead of replacing it.
  now_ = 2;
  callback(E{E::AutoVacuum{std::nullopt}});
  callback(E{E::DbPageCountBytes{std::nullopt}});
  // The reclaim statistics alone become five values; the other four events add one each.
  wait_stored(9);
  std::map<std::string, std::string> newest;
  const auto dumped = host_.run(info_->dump()).value();
  for (const auto& e : dumped) {
    EXPECT_EQ(e.ns, "backend_sqlite3");
    // The dump runs newest first within a key and try_emplace keeps what is already there, so the
    // map ends up with the newest value of each key.
    newest.try_emplace(e.key, hex(e.value));
  }
  // An absent value is stored as CBOR null (F6), not left out. The time is a text of 24
  // characters, hence the length byte 18 in hex, and 1000 * 4096 = 4096000 appears as 003E8000.
  EXPECT_EQ(newest, (std::map<std::string, std::string>{
                        {"auto_vacuum", "F6"},
                        {"db_page_count_bytes", "F6"},
                        {"last_reclaim_time", "78" + fmt::format("{:02X}", 24) + hex(std::vector<std::uint8_t>(
                                                          {'2', '0', '2', '4', '-', '0', '5', '-', '0', '6', 'T', '0',
                                                           '7', ':', '0', '8', ':', '0', '9', '.', '5', '0', '0', 'Z'}))},
                        {"last_reclaim_us", "181E"},
                        {"pages_reclaimed_total", "07"},
                        {"reclaim_failure_count", "01"},
                        {"reclaimable_bytes", "1A003E8000"},
                        {"total_reclaim_us", "185A"},
                    }));
  auto mode = host_.run(info_->get_series(kBackendSqlite3Namespace, Folder<Value>{"auto_vacuum"})).value();
  ASSERT_EQ(mode.size(), 2u);
  EXPECT_EQ(mode[1].first, Value::u64(2));

  // Switched off: nothing is sent and nothing is counted.
  auto off = make_backend_callback(std::make_shared<NoopSystemInfoSender>());
  off(E{E::AutoVacuum{2}});
  EXPECT_EQ(metrics.counter(info_metrics::UPDATES_DROPPED_INFO.key, {{"reason", "after_shutdown"}}), 0u);
}

// ------------------------------------------------------------------------------------- the vacuum

TEST_F(SystemInfoTest, VacuumKeepsTheNewestOfEveryKey) {
  open_sqlite();
  auto core = sender("core");
  auto store = sender("store");
  // Every value gets a second of its own; within one second they would overwrite each other and
  // there would be no history to trim.
  for (std::uint64_t t = 1; t <= 25; ++t) {
    now_ = t;
    core->send("a", Value::u64(t));
    // "ab" starts with "a", and "a" also exists in "store": the three series must be counted
    // separately.
    if (t <= 12) core->send("ab", Value::u64(t));
    if (t <= 3) store->send("a", Value::u64(t));
  }
  wait_stored(25 + 12 + 3);
  // Called directly with a limit of 10, so the test does not depend on when the service's own
  // vacuum task runs.
  auto outcome = host_.run(implementation::vacuum_once(backend_, table(), 10));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  // 25 - 10 = 15 from "a" and 12 - 10 = 2 from "ab"; the three in "store" are below the limit and
  // stay.
  EXPECT_EQ(outcome->deleted, 15u + 2u);
  auto a = host_.run(info_->get_series(std::string_view("core"), Folder<std::uint64_t>{"a"})).value();
  ASSERT_EQ(a.size(), 10u);
  EXPECT_EQ(a.front().first, 25u);
  // Seconds 16 to 25 are the ten newest.
  EXPECT_EQ(a.back().first, 16u);
  EXPECT_EQ(host_.run(info_->get_series(std::string_view("core"), Folder<std::uint64_t>{"ab"})).value().size(), 10u);
  EXPECT_EQ(host_.run(info_->get_series(std::string_view("store"), Folder<std::uint64_t>{"a"})).value().size(), 3u);

  auto one = host_.run(implementation::vacuum_once(backend_, table(), 1));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(host_.run(info_->dump_len()).value(), 3u);
}

// A row that cannot be decoded is left alone and counted; every other key is still trimmed.
TEST_F(SystemInfoTest, VacuumGoesOnPastAnUndecodableRow) {
  if (!have_sqlcipher()) GTEST_SKIP() << "the sqlcipher tool is not installed";
  open_sqlite();
  auto core = sender("core");
  for (std::uint64_t t = 1; t <= 12; ++t) {
    now_ = t;
    core->send("a", Value::u64(t));
  }
  wait_stored(12);
  close();
  // Under "b" at 1 s: bytes that are not one CBOR item (an unfinished array).
  auto inserted = backend_sqlite3::testing::run_cli(
      "sqlcipher", dir_ / "zelto_system_info" / "db.sql",
      "PRAGMA key = 'it''s a secret';\nINSERT INTO system_info (k, v) VALUES "
      "(x'02636F72650002620002FFFFFFFFFFFFFFFF00', x'82');\n");
  ASSERT_EQ(inserted.exit_code, 0) << inserted.output;
  // Opening again keeps the rows, since the table is created only when it is missing.
  open_sqlite();
  auto outcome = host_.run(implementation::vacuum_once(backend_, table(), 10));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  // Two of the twelve values of "a" go. The bad row is counted, but the run as a whole still
  // succeeds.
  EXPECT_EQ(*outcome, (implementation::VacuumOutcome{.deleted = 2, .undecodable = 1}));
  const std::string listed = rows();
  // The output ends without a newline, so there is one line more than there are newlines: ten
  // values of "a" and the undecodable row.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n') + 1, 11) << listed;
  EXPECT_NE(listed.find("02636F72650002620002FFFFFFFFFFFFFFFF00 82"), std::string::npos);
}

TEST_F(SystemInfoTest, TheVacuumTaskRunsEveryInterval) {
  // A host of its own with virtual time, so intervals pass by calling advance() rather than by
  // waiting. The fixture's service is never opened here.
  configuration::test_host::VirtualHost vh;
  (void)vh.params->set<configuration::Seconds>("system_info_vacuum_interval_secs", configuration::Seconds{1});
  (void)vh.params->set<std::uint64_t>("system_info_max_folder_elements", 1);
  auto backend = backend_in_memory::Backend::create();
  auto made = vh.vt.run(SystemInfo::over_backend(backend, vh.registry));
  ASSERT_TRUE(made.has_value());
  auto core = *made->register_namespace("core");
  // Lets the vacuum task start and reach its first wait before the time moves. The count of 0 then
  // shows that no run happens at the start.
  vh.vt.run_until_idle();
  EXPECT_EQ(made->vacuum_runs(), 0u);
  vh.vt.advance(1s);
  vh.vt.run_until_idle();
  EXPECT_EQ(made->vacuum_runs(), 1u);
  vh.vt.advance(3s);
  vh.vt.run_until_idle();
  // Only a lower bound: jumping three seconds at once need not give three runs.
  EXPECT_GE(made->vacuum_runs(), 2u);
  (void)vh.vt.run(made->shutdown());
}

}  // namespace
}  // namespace zelto::system_info
