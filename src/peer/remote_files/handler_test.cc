// The remote file request handler on the virtual clock, over a document store and an attachment
// store: requests written into the device's own document are fulfilled once, answered in the same
// document, and retried only when they failed.
#include "peer/remote_files/handler.h"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/json/serialize.hpp>

#include "backend_in_memory/backend.h"
#include "blob_storage/config.h"
#include "blob_storage/dynamic/dynamic_blob_store.h"
#include "configuration/host_test_support.h"
#include "crdt/causal/actor_id.h"
#include "logging/panic.h"
#include "lume_peer_info/publisher.h"
#include "peer/attachments/attachments.h"
#include "shutdown/coordinated_shutdown.h"
#include "sync_docs/engine/engine_test_support.h"
#include "test_support/temp_dir.h"
#include "time/backend.h"
#include "types/ids/peer_id.h"

namespace zelto::peer::remote_files {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPeerId = "pkAocCgkMCTD2ii9zgqVJmt5pyLwZRc9ouhHtVQLBNK83HvUprZqf2";

// Writes a small file per call, or fails when told to.
class FakeFulfiller : public RemoteFileFulfiller {
 public:
  FakeFulfiller(FileKind kind, std::filesystem::path dir) : kind_(kind), dir_(std::move(dir)) {}
  FileKind kind() const noexcept override { return kind_; }
  runtime::Task<FulfillResult> fulfill(service_registry::ServiceRegistry,
                                       std::optional<FlamegraphParameters>) const override {
    ++calls;
    if (delay.count() > 0) co_await time::delay_for(delay).wait();
    if (fail) co_return std::unexpected(FulfillError{"boom"});
    auto dir = TempDirectory::create_in(dir_);
    if (!dir) co_return std::unexpected(FulfillError{dir.error().message()});
    const auto file = dir->path() / "out.bin";
    std::ofstream(file) << "file number " << calls;
    co_return TempfileAndMetadata{std::move(*dir), file, types::Value::object(), boost::json::object()};
  }
  mutable int calls = 0;
  bool fail = false;
  std::chrono::milliseconds delay{0};

 private:
  FileKind kind_;
  std::filesystem::path dir_;
};

class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest() {
    std::filesystem::create_directories(root_.path() / "work");
    std::filesystem::create_directories(root_.path() / "tmp");
    auto store = run(
        PeerStore::open_with_backend(backend_in_memory::Backend::create(), 7, host_.registry, keep_.new_weak_keepalive()));
    if (!store) zelto::panic("the test store: " + store.error().message());
    store_.emplace(std::move(*store));
    blob_storage::BlobStoreConfig config{
        .working_dir = root_.path() / "zelto_attachments",
        .temp_dir = root_.path() / "tmp",
        .storage_choice = std::nullopt,
        .registry = host_.registry,
    };
    auto blobs = run(
        blob_storage::DynamicBlobStore::create(std::move(config).dyn_storage_choice(blob_storage::DynStorageChoice::fs())));
    if (!blobs) zelto::panic("the test blob store: " + blobs.error().message());
    auto built = run(attachments::Attachments::create(attachments::Attachments::Parts{
        .local_peer_id = types::PeerId{base::PeerPubkey(std::vector<std::uint8_t>(33, 1))},
        .blob_store = std::move(*blobs),
        .shared_blob_store = nullptr,
        .directory = root_.path() / "zelto_attachments",
        .registry = host_.registry,
        .passphrase = std::nullopt,
        .metadata_ahead = nullptr,
    }));
    if (!built) zelto::panic("the test attachments: " + built.error().message());
    attachments_ = *built;
    logs_ = std::make_shared<FakeFulfiller>(FileKind::DeviceLogs, work());
    bundle_ = std::make_shared<FakeFulfiller>(FileKind::Bundle, work());
  }
  ~HandlerTest() override {
    stop();
    (void)run(attachments_->shutdown());
    sync_docs::engine::testing::quiesce(host_.vt);
  }

  std::filesystem::path work() const { return root_.path() / "work"; }

  // The store and the attachment store hand work to other threads; their results come back here.
  template <class T>
  T run(runtime::Task<T> task) {
    return sync_docs::engine::testing::drive(host_.vt, std::move(task));
  }

  void start() {
    auto made = run(RemoteFileRequestHandler::create(
        *store_, attachments_, host_.registry, std::string(kPeerId),
        [this](std::string_view c, std::string_view q) { subscriptions_.emplace_back(std::string(c) + ": " + std::string(q)); },
        {logs_, bundle_}));
    ASSERT_TRUE(made.has_value()) << made.error().message();
    handler_.emplace(std::move(*made));
    settle();
  }
  void stop() {
    if (handler_) (void)run(handler_->shutdown());
    handler_.reset();
    sync_docs::engine::testing::quiesce(host_.vt);
  }
  void settle() {
    for (int i = 0; i < 5; ++i) {
      sync_docs::engine::testing::quiesce(host_.vt);
      host_.vt.advance(10ms);
    }
  }

  // The stored device document, or nothing.
  std::optional<store::document::Document> stored() {
    return run([](PeerStore store) -> runtime::Task<std::optional<store::document::Document>> {
      auto collection = lume_peer_store::traits::collection(store, kLumePeerInfoCollection);
      auto txn = co_await store.read_transaction();
      if (!collection || !txn) co_return std::nullopt;
      auto doc = co_await collection->get(*txn, types::DocumentId::from_trusted_str(kPeerId));
      if (!doc || !*doc) co_return std::nullopt;
      co_return **doc;
    }(*store_));
  }
  boost::json::value stored_json() {
    auto d = stored();
    return d ? d->to_untyped_json_value() : boost::json::value();
  }

  // What a requester writes: one path set to a JSON value.
  void write(std::string_view path, std::string_view json_value) {
    const std::string at(path);
    const types::Value value = *types::Value::from_json_str(json_value);
    auto collection = lume_peer_store::traits::collection(*store_, kLumePeerInfoCollection);
    auto written = run(write_remote_file_requests(
        *store_, *collection, types::DocumentId::from_trusted_str(kPeerId),
        [&](store::document::Document doc) -> Result<store::document::Document> {
          if (auto r = doc.update_at(at, value); !r) {
            return std::unexpected(Error(Error::Kind::Document, r.error().message(), r.error().debug()));
          }
          return doc;
        }));
    ASSERT_TRUE(written.has_value()) << written.error().message();
    settle();
  }

  // What the device-information publisher writes, through its own write path: a few registers and
  // a map of registers whose values tell the publish apart.
  void publish(int n) {
    const std::string json = R"({"version": {"_zelto_internal_type_jkb12973t4b": 1, "_value": 1},
        "device_name": {"_zelto_internal_type_jkb12973t4b": 1, "_value": "name-)" + std::to_string(n) + R"("},
        "store": {"_zelto_internal_type_jkb12973t4b": 4, "_value": {
          "truncated": {"_zelto_internal_type_jkb12973t4b": 1, "_value": false},
          "pages_reclaimed": {"_zelto_internal_type_jkb12973t4b": 1, "_value": )" + std::to_string(n) + "}}}}";
    auto written = run(lume_peer_info::publish::write_lume_peer_info(
        *store_, types::DocumentId::from_trusted_str(kPeerId), *types::Value::from_json_str(json)));
    ASSERT_TRUE(written.has_value()) << written.error().message();
    settle();
  }

  std::string status_of(std::string_view key) {
    const auto whole = stored_json();
    const auto* r = whole.as_object().if_contains("log_responses");
    if (r == nullptr || !r->as_object().contains(key)) return "none";
    return boost::json::serialize(r->at(key).at("request_status"));
  }
  std::size_t files_of(std::string_view key) {
    const auto whole = stored_json();
    const auto* r = whole.as_object().if_contains("log_responses");
    if (r == nullptr || !r->as_object().contains(key)) return 0;
    const auto* logs = r->at(key).as_object().if_contains("logs");
    return logs ? logs->as_object().size() : 0;
  }

  test_support::TempDir root_{"remote_files"};
  configuration::test_host::VirtualHost host_;
  shutdown::ShutdownCompletionHandle keep_;
  std::optional<PeerStore> store_;
  std::shared_ptr<attachments::Attachments> attachments_;
  std::shared_ptr<FakeFulfiller> logs_, bundle_;
  std::vector<std::string> subscriptions_;
  std::optional<RemoteFileRequestHandler> handler_;
};

TEST_F(HandlerTest, FulfilsOnceAndAgainForALaterRequest) {
  write("device_name", R"("d")");
  start();
  EXPECT_EQ(subscriptions_, (std::vector<std::string>{"__lume_peer_info: _id == \"" + std::string(kPeerId) + "\""}));
  // Nothing is asked yet: nothing is written.
  EXPECT_EQ(status_of("device_logs"), "none");

  write("log_requests", R"({"device_logs": {"requested_at": "2023-08-20T14:52:13Z"}})");
  EXPECT_EQ(logs_->calls, 1);
  EXPECT_EQ(status_of("device_logs"),
            R"({"diagnostics":null,"message":"","requested_at":"2023-08-20T14:52:13Z","success":true})");
  EXPECT_EQ(files_of("device_logs"), 1u);
  // The produced file went into the attachment store with its directory.
  EXPECT_TRUE(std::filesystem::is_empty(work()));

  // Another field changes: the request stands answered.
  write("device_name", R"("e")");
  EXPECT_EQ(logs_->calls, 1);

  write("log_requests.device_logs", R"({"requested_at": "2023-08-20T14:52:20Z"})");
  EXPECT_EQ(logs_->calls, 2);
  EXPECT_EQ(files_of("device_logs"), 2u);

  // After a restart the standing answer is recognised, also when the request writes the same
  // instant as "+00:00".
  stop();
  write("log_requests.device_logs", R"({"requested_at": "2023-08-20T14:52:20+00:00"})");
  start();
  write("device_name", R"("f")");
  EXPECT_EQ(logs_->calls, 2);
}

TEST_F(HandlerTest, FailuresAreAnsweredAndRetriedAtTheNextChange) {
  start();
  write("log_requests", R"({"device_logs": {"requested_at": "yesterday"}})");
  EXPECT_TRUE(status_of("device_logs").starts_with(
      R"({"diagnostics":null,"message":"invalid remote file request time: remote file request time yesterday is not in RFC3339 format)"))
      << status_of("device_logs");
  EXPECT_EQ(logs_->calls, 0);

  bundle_->fail = true;
  write("log_requests.bundle", R"({"requested_at": "2023-08-20T14:52:13Z"})");
  EXPECT_EQ(status_of("bundle"),
            R"({"diagnostics":null,"message":"failed to attach requested files: failed requested attachment: boom","requested_at":"2023-08-20T14:52:13Z","success":false})");
  EXPECT_EQ(bundle_->calls, 1);
  EXPECT_EQ(files_of("bundle"), 0u);

  bundle_->fail = false;
  write("device_name", R"("g")");
  EXPECT_EQ(bundle_->calls, 2);
  EXPECT_EQ(files_of("bundle"), 1u);
  EXPECT_TRUE(status_of("bundle").ends_with(R"("success":true})"));
}

TEST_F(HandlerTest, UnknownKeysAreRemovedAndUnreadableRequestsLeftUnanswered) {
  start();
  write("log_requests", R"({"coredump": {"requested_at": "2023-08-20T14:52:13Z"}, "device_logs": "now",
                            "bundle": {"requested_at": "2023-08-20T14:52:13Z", "request_parameters": {}}})");
  const auto whole = stored_json();
  EXPECT_FALSE(whole.at("log_requests").as_object().contains("coredump"));
  EXPECT_TRUE(whole.at("log_requests").as_object().contains("device_logs"));
  EXPECT_EQ(status_of("device_logs"), "none");
  EXPECT_EQ(status_of("bundle"), "none");
  EXPECT_EQ(logs_->calls + bundle_->calls, 0);
}

TEST_F(HandlerTest, ShutdownDuringAFulfilmentWritesNothing) {
  start();
  logs_->delay = 10s;
  write("log_requests", R"({"device_logs": {"requested_at": "2023-08-20T14:52:13Z"}})");
  EXPECT_EQ(logs_->calls, 1);
  stop();
  host_.vt.advance(20s);
  EXPECT_EQ(status_of("device_logs"), "none");
}

// The publisher and the answers write the same document under the same actor. Each must change
// the document as stored, whatever the other wrote while a fulfilment ran: a write of a copy taken
// before the other's write spends the same counters, and the merge then loses both sides' keys.
enum class Step { Publish, RequestLogs, RequestBundle, Elapse, RequesterWrite };
struct Interleaving {
  std::string_view name;
  std::vector<Step> steps;
  friend void PrintTo(const Interleaving& i, std::ostream* os) { *os << i.name; }
};

class InterleavingTest : public HandlerTest, public ::testing::WithParamInterface<Interleaving> {};

TEST_P(InterleavingTest, PublishesAndAnswersLoseNoKey) {
  logs_->delay = bundle_->delay = 5s;
  start();
  int published = 0;
  bool logs = false, bundle = false, requester = false;
  for (const Step step : GetParam().steps) {
    switch (step) {
      case Step::Publish: publish(++published); break;
      case Step::RequestLogs:
        write("log_requests.device_logs", R"({"requested_at": "2023-08-20T14:52:13Z"})");
        logs = true;
        break;
      case Step::RequestBundle:
        write("log_requests.bundle", R"({"requested_at": "2023-08-20T14:52:14Z"})");
        bundle = true;
        break;
      case Step::RequesterWrite:
        write("requester_note", R"("hello")");
        requester = true;
        break;
      case Step::Elapse:
        // Past both fulfilments, which run one after the other.
        for (int i = 0; i < 3; ++i) {
          host_.vt.advance(6s);
          settle();
        }
        break;
    }
  }
  const auto whole = stored_json();
  ASSERT_TRUE(whole.is_object());
  const auto& doc = whole.as_object();
  SCOPED_TRACE(boost::json::serialize(whole));
  ASSERT_GT(published, 0);
  EXPECT_EQ(doc.at("device_name"), boost::json::value("name-" + std::to_string(published)));
  EXPECT_EQ(doc.at("version"), boost::json::value(1));
  EXPECT_EQ(doc.at("store").at("pages_reclaimed"), boost::json::value(published));
  EXPECT_EQ(doc.at("store").at("truncated"), boost::json::value(false));
  EXPECT_EQ(doc.contains("requester_note"), requester);
  EXPECT_EQ(status_of("device_logs").ends_with(R"("success":true})"), logs) << status_of("device_logs");
  EXPECT_EQ(status_of("bundle").ends_with(R"("success":true})"), bundle) << status_of("bundle");
  EXPECT_EQ(files_of("device_logs"), logs ? 1u : 0u);
  EXPECT_EQ(files_of("bundle"), bundle ? 1u : 0u);
  // The publisher writes only its own keys: the requests stay.
  EXPECT_EQ(doc.contains("log_requests") && doc.at("log_requests").as_object().contains("device_logs"), logs);
  EXPECT_EQ(logs_->calls, logs ? 1 : 0);
  EXPECT_EQ(bundle_->calls, bundle ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, InterleavingTest,
    ::testing::Values(
        Interleaving{"PublishThenAnswer", {Step::Publish, Step::RequestLogs, Step::Elapse}},
        Interleaving{"PublishDuringFulfilment", {Step::RequestLogs, Step::Publish, Step::Elapse}},
        Interleaving{"AnswerThenPublish", {Step::RequestLogs, Step::Elapse, Step::Publish}},
        Interleaving{"PublishesAroundTwoKinds",
                     {Step::Publish, Step::RequestLogs, Step::Publish, Step::RequestBundle, Step::Publish, Step::Elapse,
                      Step::Publish, Step::Elapse}},
        Interleaving{"RequesterAndPublishDuringFulfilment",
                     {Step::RequestLogs, Step::RequesterWrite, Step::Publish, Step::Elapse}}),
    [](const ::testing::TestParamInfo<Interleaving>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelto::peer::remote_files
