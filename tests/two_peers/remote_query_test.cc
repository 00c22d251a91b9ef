// Remote queries between two instances over loopback: B opens a channel of the remote-query
// service to A and sends one request. A requester of A's own application (over TCP) is refused
// with its code; a server-side requester (the wildcard app identity, over A's sync WebSockets)
// gets A's rows, the same rows A's host reads from the same statement, or the coded error.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/two_instances_test_support.h"
#include "peer/remote_query/outside_request_test_support.h"
#include "peer/system_collections/system_datasource.h"
#include "sync_docs/session/session_test_support.h"
#include "types/value/value_json.h"

namespace zelto::two_peers {

using namespace core::two_instances;
namespace remote_query_test {

using namespace std::chrono_literals;
namespace rq = peer::remote_query;
using Kind = rq::ServiceError::Kind;
using rq::testing::outside_request;

class RemoteQueryFromB : public ::testing::Test {
 protected:
  RemoteQueryFromB(Finding finding, Role role) : two(finding, role) {}

  void SetUp() override {
    a_key = two.run(true, wiring::connected_peer(two.core(true), std::chrono::seconds(30)));
    ASSERT_TRUE(a_key.has_value()) << "B did not connect to A";
  }

  // What A answers to B's one request, or the reason nothing came.
  std::expected<rq::ServiceResponse, std::string> ask_a(std::vector<std::uint8_t> payload) {
    return two.run(true, wiring::ask_peer(two.core(true), *a_key, std::move(payload)));
  }
  std::expected<rq::ServiceResponse, std::string> ask_a(const std::string& text, time::Duration limit = 30s) {
    return ask_a(rq::write_request(wiring::remote_request(text, limit)));
  }

  // The rows A's host reads from the statement, each as JSON.
  std::vector<std::string> local_rows(const std::string& text) {
    auto rows = two.run(false, wiring::select_rows(two.core(false).session(), text));
    EXPECT_TRUE(rows.has_value()) << text << ": " << (rows ? "" : rows.error());
    return rows ? as_json(*rows) : std::vector<std::string>{};
  }
  // The rows B received, each as JSON; none when the statement failed.
  std::vector<std::string> remote_rows(const std::string& text) {
    auto response = ask_a(text);
    EXPECT_TRUE(response.has_value()) << text << ": " << (response ? "" : response.error());
    if (!response) return {};
    EXPECT_NE(response->succeeded(), nullptr) << text << ": " << response->debug();
    return response->succeeded() ? as_json(response->succeeded()->items) : std::vector<std::string>{};
  }
  static std::vector<std::string> as_json(const std::vector<types::Value::Object>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(types::to_json_string(types::Value::object(row)));
    return out;
  }

  sync_docs::machine::testing::ScopedCounters counters;
  Instances two;
  std::optional<base::PeerPubkey> a_key;
};

class SameAppRequester : public RemoteQueryFromB {
 protected:
  SameAppRequester() : RemoteQueryFromB(Finding::Dial, Role::Peer) {}
};

class ServerSideRequester : public RemoteQueryFromB {
 protected:
  ServerSideRequester() : RemoteQueryFromB(Finding::WebSocket, Role::ServerSide) {}

  // Documents d-00 ... d-19 on A, with a number and its parity.
  void write_twenty() {
    std::string values;
    for (int i = 0; i < 20; ++i) {
      if (i > 0) values += ", ";
      const std::string id = (i < 10 ? "d-0" : "d-") + std::to_string(i);
      values += "({'_id': '" + id + "', 'n': " + std::to_string(i) + ", 'parity': '" + (i % 2 ? "odd" : "even") + "'})";
    }
    auto written = two.execute(false, "INSERT INTO " + std::string(kCollection) + " DOCUMENTS " + values);
    ASSERT_TRUE(written.has_value()) << written.error();
  }
};

TEST_F(SameAppRequester, IsRefusedWithItsCodeAndThenAsDisabled) {
  auto refused = ask_a("SELECT * FROM " + std::string(kCollection));
  ASSERT_TRUE(refused.has_value()) << refused.error();
  ASSERT_NE(refused->failed(), nullptr) << refused->debug();
  EXPECT_EQ(refused->failed()->kind(), Kind::UnsatisfactoryRequesterPermissions);

  // Switched off on A: any payload is answered so, before the requester is looked at.
  ASSERT_TRUE(two.execute(false, "ALTER SYSTEM SET enable_remote_query = false").has_value());
  auto disabled = ask_a(std::vector<std::uint8_t>{0x01, 0x02});
  ASSERT_TRUE(disabled.has_value()) << disabled.error();
  ASSERT_NE(disabled->failed(), nullptr) << disabled->debug();
  EXPECT_EQ(disabled->failed()->kind(), Kind::RemoteQueryDisabled);
}

TEST_F(ServerSideRequester, GetsTheRowsTheDeviceReadsItself) {
  write_twenty();
  const std::string docs(kCollection);
  struct Case {
    std::string statement;
    std::size_t rows;
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM " + docs + " ORDER BY _id", 20},
      {"SELECT COUNT(*) AS n FROM " + docs, 1},
      {"SELECT * FROM " + docs + " WHERE _id = 'd-07'", 1},
      {"SELECT n, parity FROM " + docs + " WHERE n >= 15 ORDER BY n DESC", 5},
      {"SELECT * FROM " + docs + " WHERE _id = 'absent'", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    const auto local = local_rows(c.statement);
    EXPECT_EQ(local.size(), c.rows);
    EXPECT_EQ(remote_rows(c.statement), local);
  }
  EXPECT_EQ(remote_rows("SELECT COUNT(*) AS n FROM " + docs), std::vector<std::string>{"{\"n\":20}"});

  // The same statement written by an outside encoder, as CBOR and as JSON, reads the same rows.
  const std::string request =
      "{'1': {'r': 'q', 'i': 'outside', 'q': {'1': {'v': 1, 'i': 6, 'e': 'SELECT * FROM " + docs +
      " ORDER BY _id'}}, 't': {'secs': 30, 'nanos': 0}}}";
  const auto local = local_rows("SELECT * FROM " + docs + " ORDER BY _id");
  for (auto tag : {tlv::TypeTag::CBOR, tlv::TypeTag::JSON}) {
    auto response = ask_a(outside_request(request, tag));
    ASSERT_TRUE(response.has_value()) << response.error();
    ASSERT_NE(response->succeeded(), nullptr) << response->debug();
    EXPECT_EQ(as_json(response->succeeded()->items), local);
  }
}

TEST_F(ServerSideRequester, WritesRunUnderFullSyntaxAndCommitOnTheDevice) {
  write_twenty();
  const std::string docs(kCollection);
  auto deleted = ask_a("DELETE FROM " + docs + " WHERE n < 5");
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  ASSERT_NE(deleted->succeeded(), nullptr) << deleted->debug();
  EXPECT_EQ(two.document_count(false), 15u);
}

// Each case sets A's parameters, asks, and puts the parameters back; every code A can send a
// server-side requester is here but the requester check (above). Denied and MalformedQuery are
// never sent.
TEST_F(ServerSideRequester, EachRefusalArrivesWithItsCode) {
  write_twenty();
  const std::string docs(kCollection);
  struct Case {
    std::string name;
    std::vector<std::string> settings;  // ALTER SYSTEM SET ... on A for this case alone
    std::vector<std::uint8_t> payload;
    Kind kind;
    std::string text;  // what the error's text holds; empty for errors without one
  };
  auto query = [](const std::string& text, time::Duration limit = 30s) {
    return rq::write_request(wiring::remote_request(text, limit));
  };
  const std::vector<Case> cases = {
      {"unknown system collection", {}, query("SELECT * FROM system:peer"), Kind::ExecutionError,
       "System collection 'system:peer' is not supported"},
      {"parse error", {}, query("SELEKT * FROM " + docs), Kind::UnsupportedQueryFormat, ""},
      {"index creation", {}, query("CREATE INDEX by_n ON " + docs + " (n)"), Kind::DisallowedQueryType,
       "index creation and dropping is not enabled for remote query"},
      {"full syntax off",
       {"zql_enable_remote_full_syntax = false"},
       query("DELETE FROM " + docs + " WHERE n < 5"),
       Kind::DisallowedQueryType,
       "DELETE statement is not SELECT or SHOW"},
      {"unknown parameter", {}, query("SHOW no_such_parameter"), Kind::ConfigurationError, ""},
      {"response over the cap",
       {"remote_query_response_size_limit_bytes = 64"},
       query("SELECT * FROM " + docs),
       Kind::ResponseTooLong,
       ""},
      {"time limit in \"t\"", {}, query("SELECT * FROM " + docs, std::chrono::nanoseconds(1)), Kind::Timeout, ""},
      {"not an envelope", {}, {0x01, 0x02}, Kind::ReceiveError, ""},
      {"unknown version", {}, outside_request("{'2': {'r': 'q'}}"), Kind::SerializationError,
       "Failed to deserialize TLV into requested type"},
      {"unknown kind", {}, outside_request("{'1': {'r': 'x'}}"), Kind::CompatibilityError, "No-Op message received"},
      {"disabled", {"enable_remote_query = false"}, query("SELECT * FROM " + docs), Kind::RemoteQueryDisabled, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& setting : c.settings) ASSERT_TRUE(two.execute(false, "ALTER SYSTEM SET " + setting).has_value());
    auto response = ask_a(c.payload);
    for (const auto& setting : c.settings) {
      const std::string name = setting.substr(0, setting.find(' '));
      ASSERT_TRUE(two.execute(false, "ALTER SYSTEM RESET " + name).has_value());
    }
    ASSERT_TRUE(response.has_value()) << response.error();
    ASSERT_NE(response->failed(), nullptr) << response->debug();
    EXPECT_EQ(response->failed()->kind(), c.kind) << response->debug();
    if (!c.text.empty()) {
      ASSERT_TRUE(response->failed()->text().has_value());
      EXPECT_NE(response->failed()->text()->str().find(c.text), std::string::npos) << response->debug();
    }
  }
  // No refused write reached the store.
  EXPECT_EQ(two.document_count(false), 20u);
}

// Every system collection read by B through A's remote queries, and by A's host: the engine's
// collections of what others ran (requests and shared statements) are closed to other peers, the
// others answer both.
TEST_F(ServerSideRequester, ReadsTheSixteenSystemCollections) {
  write_twenty();
  struct Case {
    std::string_view name;
    std::size_t at_least;  // rows B gets at the least; none for a refused collection
    bool refused = false;
  };
  const std::vector<Case> cases = {
      {"dual", 1},
      {"vitals", 1},
      {"active_requests", 0, true},
      {"request_history", 0, true},
      {"transports_info", 1},
      {"collections", 1},
      {"all_collections", 1},
      {"system_info", 1},
      {"shared_statements", 0, true},
      {"metrics", 1},
      {"network_routes", 0},
      {"network_quic", 0},
      {"peers", 0},
      {"transport_connections", 1},
      {"indexes", 0},
      {"data_sync_info", 1},
  };
  ASSERT_EQ(cases.size(), peer::system_collections::kCollectionNames.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    ASSERT_EQ(c.name, peer::system_collections::kCollectionNames[i]);
    SCOPED_TRACE(std::string(c.name));
    const std::string statement = "SELECT * FROM system:" + std::string(c.name);
    (void)local_rows(statement);
    auto response = ask_a(statement);
    ASSERT_TRUE(response.has_value()) << response.error();
    if (c.refused) {
      ASSERT_NE(response->failed(), nullptr) << response->debug();
      EXPECT_EQ(response->failed()->kind(), Kind::ExecutionError) << response->debug();
      EXPECT_NE(response->failed()->message().find("system collection \"" + std::string(c.name) +
                                                   "\" is not served to remote peers"),
                std::string::npos)
          << response->debug();
      continue;
    }
    ASSERT_NE(response->succeeded(), nullptr) << response->debug();
    EXPECT_GE(response->succeeded()->items.size(), c.at_least) << response->debug();
  }
}

}  // namespace remote_query_test
}  // namespace zelto::two_peers
