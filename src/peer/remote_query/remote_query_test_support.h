// What the tests of remote queries share: an application over a store of the test's own, the
// query engine, and statements run through the remote store access as another peer's.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lume_peer_store/collection/collection_test_support.h"
#include "peer/app/application.h"
#include "peer/remote_query/access.h"
#include "peer/remote_query/messages.h"

namespace zelto::peer::remote_query::testing {

class RemoteQueryFixture : public lume_peer_store::testing::StoreTest {
 protected:
  using Kind = ServiceError::Kind;

  void SetUp() override {
    StoreTest::SetUp();
    auto params = instance().registry().get<configuration::ParameterStore>();
    engine_ = std::make_shared<const zql::engine::Engine>(
        run([](std::shared_ptr<configuration::ParameterStore> p) -> runtime::Task<zql::engine::Engine> {
          co_return zql::engine::Engine::with_config(*p, nullptr, "");
        }(params)));
    app_ = std::make_shared<app::Application>(app::Application::Parts{
        .app_id = std::make_shared<const std::string>("app"),
        .store = store(),
        .doc_sync = nullptr,
        .attachments = nullptr,
        .attachment_tasks = nullptr,
        .delegate = {},
    });
  }
  void TearDown() override {
    app_.reset();
    if (engine_) (void)run(engine_->shutdown());
    StoreTest::TearDown();
  }

  std::shared_ptr<RemoteQueryAccess> access() {
    std::optional<SystemCollections> system;
    if (with_system_) system = SystemCollections{instance().registry()};
    auto made = RemoteQueryAccess::make({.app = app_, .services = instance().registry(), .gc_handle = std::nullopt, .system = std::move(system), .engine = engine_});
    EXPECT_TRUE(made.has_value());
    return *made;
  }

  // The statement run as another peer's, and what the requester would read of it.
  ServiceResponse exec(const std::string& text) {
    zql::dto::v1::Statement statement;
    statement.e = text;
    auto outcome = run(execute_remote_query(statement, access(), engine_));
    EXPECT_TRUE(outcome.has_value());
    if (!outcome) return ServiceResponse{ServiceError(Kind::Timeout)};
    if (!*outcome) return ServiceResponse{service_error_from(outcome->error())};
    return ServiceResponse{QuerySucceeded::from(**outcome)};
  }
  // The rows, or the error's text.
  std::vector<types::Value::Object> rows(const std::string& text) {
    auto response = exec(text);
    EXPECT_NE(response.succeeded(), nullptr) << text << ": " << response.debug();
    return response.succeeded() ? response.succeeded()->items : std::vector<types::Value::Object>{};
  }
  std::string failure(const std::string& text) {
    auto response = exec(text);
    EXPECT_NE(response.failed(), nullptr) << text << ": " << response.debug();
    return response.failed() ? response.failed()->message() : std::string();
  }
  std::size_t count(const std::string& collection) {
    auto n = rows("SELECT COUNT(*) AS n FROM " + collection);
    if (n.size() != 1) return SIZE_MAX;
    return static_cast<std::size_t>(*n[0].at("n").as_u64());
  }

  std::shared_ptr<const zql::engine::Engine> engine_;
  std::shared_ptr<app::Application> app_;
  // Whether the accesses serve the "system" datasource (and name the registry identity's app).
  bool with_system_ = false;
};

}  // namespace zelto::peer::remote_query::testing
