// A request written through the host's statements into this device's own document is answered
// there by the composed peer: the logs the instance writes come back as an attachment, the metrics
// that are off as a failure.
#include <gtest/gtest.h>

#include <thread>

#include "auth/identity_source.h"
#include "core/session/session.h"
#include "core/zelto_core.h"
#include "runtime/runtime.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "types/value/value_json.h"

namespace zelto::core {
namespace {

class RemoteFilesTest : public ::testing::Test {
 protected:
  RemoteFilesTest() {
    runtime::RuntimeOptions o;
    o.worker_threads = 2;
    rt_.emplace(std::move(*runtime::Runtime::create(o)));
  }
  template <class T>
  T run(runtime::Task<T> task) {
    return rt_->block_on(std::move(task));
  }
  std::optional<runtime::Runtime> rt_;
};

TEST_F(RemoteFilesTest, RequestsWrittenLocallyAreAnswered) {
  test_support::TempDir root("remote-files");
  ZeltoConfig config = ZeltoConfig::quick_start_default();
  config.persistence_directory = root.path();
  auto core = run(ZeltoCore::create(utils::TaskExecutor(rt_->handle()), std::move(config), "/nonexistent-root"));
  ASSERT_TRUE(core.has_value()) << core.error().debug();
  ASSERT_NE(run(core->peer()), nullptr);
  const auto source = core->registry().get<auth::identity_source::IdentitySource>();
  const std::string id = (**source).peer_id().key.to_string();

  auto statement = [&](std::string text) { return run(core->session().statements.execute(std::move(text), std::nullopt)); };
  const auto written = statement(
      "INSERT INTO __lume_peer_info DOCUMENTS ({'_id': '" + id +
      "', 'log_requests': {'device_logs': {'requested_at': '2023-08-20T14:52:13Z'}, "
      "'device_metrics': {'requested_at': '2023-08-20T14:52:13Z'}}}) ON ID CONFLICT DO MERGE");
  ASSERT_TRUE(written.has_value()) << written.error().message();

  // Both answers are written one after the other; the loop is bounded by its count.
  types::Value responses;
  for (int i = 0; i < 2000; ++i) {
    auto selected = statement("SELECT log_responses FROM __lume_peer_info WHERE _id = '" + id + "'");
    ASSERT_TRUE(selected.has_value());
    if (!selected->items.empty()) {
      responses = types::Value::object(selected->items[0].to_value_object());
      const auto* r = responses.get_field("log_responses");
      if (r && r->get_field("device_logs") && r->get_field("device_metrics")) break;
    }
    std::this_thread::yield();
  }
  const auto* r = responses.get_field("log_responses");
  ASSERT_NE(r, nullptr) << types::to_json_string(responses);
  const auto* metrics = r->get_field("device_metrics");
  ASSERT_NE(metrics, nullptr) << types::to_json_string(responses);
  EXPECT_EQ(types::to_json_string(*metrics->get_field("request_status")),
            R"({"diagnostics":null,"message":"failed to attach requested files: failed requested attachment: on-disk metrics haven't been enabled","requested_at":"2023-08-20T14:52:13Z","success":false})");
  const auto* logs = r->get_field("device_logs");
  ASSERT_NE(logs, nullptr) << types::to_json_string(responses);
  EXPECT_EQ(*logs->get_field("request_status")->get_field("success"), types::Value(true))
      << types::to_json_string(*logs);
  ASSERT_NE(logs->get_field("logs"), nullptr) << types::to_json_string(*logs);
  EXPECT_NE(logs->get_field("logs")->get_field("2023-08-20T14:52:13Z"), nullptr) << types::to_json_string(*logs);
  // The export went into the attachment store as one file, a gzip file whole.
  std::vector<std::filesystem::path> stored;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root.path() / "zelto_attachments")) {
    if (e.is_regular_file() && e.path().parent_path().filename().string().size() == 6) stored.push_back(e.path());
  }
  ASSERT_EQ(stored.size(), 1u);
  int status = 0;
  test_support::run_status("gzip -t " + test_support::shell_quote(stored[0].string()) + " 2>&1", &status);
  EXPECT_EQ(test_support::exit_code(status), 0) << stored[0];
  // Nothing is left in the temporary-file directory: the export moved into the attachment store.
  for (const auto& e : std::filesystem::directory_iterator(root.path() / "zelto_tempfile")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
  }
  run(core->close());
}

}  // namespace
}  // namespace zelto::core
