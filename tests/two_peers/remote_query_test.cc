// Remote queries between two instances over loopback TCP: B opens a channel of the remote-query
// service to A and sends one request; A's refusals arrive as coded responses. Both instances hold
// identities of the same application, so B is no server-side peer.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "channels/repo.h"
#include "channels/service.h"
#include "core/two_instances_test_support.h"
#include "peer/composition/peer.h"
#include "peer/remote_query/messages.h"
#include "sync_docs/session/session_test_support.h"

namespace zelto::two_peers {

using namespace core::two_instances;
namespace remote_query_test {

using namespace std::chrono_literals;
namespace rq = peer::remote_query;

class TwoPeersRemoteQuery : public ::testing::Test {
 protected:
  bool sync_one(const std::string& id) {
    if (!two.execute(false, "INSERT INTO " + std::string(kCollection) + " DOCUMENTS ({'_id': '" + id + "'})")) {
      return false;
    }
    return two.wait_until([&] { return two.document_count(true) >= 1; }, 30s);
  }

  // What A answers to B's one request, or the reason nothing came.
  std::expected<rq::ServiceResponse, std::string> ask_a(std::vector<std::uint8_t> request) {
    auto peer = two.run(true, two.core(true).peer());
    return two.run(true, [](std::shared_ptr<const peer::Peer> p, std::vector<std::uint8_t> request)
                             -> runtime::Task<std::expected<rq::ServiceResponse, std::string>> {
      std::shared_ptr<channels::ChannelRepo> repo;
      {
        auto guard = co_await p->mesh()->read();
        repo = guard->channel_repo();
      }
      auto peers = co_await repo->peer_identities();
      if (peers.size() != 1) co_return std::unexpected(std::string("B is not connected to A alone"));
      auto channel = co_await repo->open_channel(channels::kRemoteQueryServiceId, peers.front().first);
      if (!channel) co_return std::unexpected(std::string("the channel did not open"));
      channels::SharedBytes payload(std::move(request));
      auto sent = co_await channel->send(std::move(payload));
      if (!sent) co_return std::unexpected(std::string("the request was not sent"));
      auto answer = co_await channel->next();
      if (!answer) co_return std::unexpected(std::string("the channel ended without an answer"));
      co_return rq::read_response(answer->data.span());
    }(peer, std::move(request)));
  }

  static std::vector<std::uint8_t> query(const std::string& text) {
    zql::dto::v1::Statement statement;
    statement.e = text;
    return rq::write_request(rq::ServiceRequest{"b", statement, rq::RequestDuration{30, 0}});
  }

  sync_docs::machine::testing::ScopedCounters counters;
  Instances two;
};

TEST_F(TwoPeersRemoteQuery, ARequesterOfTheSameAppIsRefusedWithItsCode) {
  ASSERT_TRUE(sync_one("first"));
  auto refused = ask_a(query("SELECT * FROM " + std::string(kCollection)));
  ASSERT_TRUE(refused.has_value()) << refused.error();
  ASSERT_NE(refused->failed(), nullptr) << refused->debug();
  EXPECT_EQ(refused->failed()->kind(), rq::ServiceError::Kind::UnsatisfactoryRequesterPermissions);

  // Switched off on A: any payload is answered so, before the requester is looked at.
  ASSERT_TRUE(two.execute(false, "ALTER SYSTEM SET enable_remote_query = false").has_value());
  auto disabled = ask_a({0x01, 0x02});
  ASSERT_TRUE(disabled.has_value()) << disabled.error();
  ASSERT_NE(disabled->failed(), nullptr) << disabled->debug();
  EXPECT_EQ(disabled->failed()->kind(), rq::ServiceError::Kind::RemoteQueryDisabled);
}

}  // namespace remote_query_test
}  // namespace zelto::two_peers
