// The connection requests a host's handler is handed, read and answered through the C functions
// as a host calls them: what a peer presented as the host sees it, the answer counted once however
// often (and from however many threads) it is given, and the refused calls on a NULL request.
#include "ffi/sync/connection_request.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "auth/keys/peer_key.h"
#include "auth/keys/signed_info.h"
#include "logging/test_sink.h"
#include "multiplexer/physical/setup.h"
#include "runtime/channel.h"
#include "runtime/error.h"
#include "zelto.h"

namespace zelto::ffi {
namespace {

constexpr std::string_view kSecondAnswer = "connection request handler called `authorize()` more than once";

std::string text_of(slice_ref_uint8_t slice) {
  return std::string(reinterpret_cast<const char*>(slice.ptr), slice.len);
}

std::string key_text_of(const FfiConnectionRequest_t* request) {
  char_p_boxed_t key = zeltoffi_connection_request_peer_key_string(request);
  std::string text = key;
  zelto_c_string_free(key);
  return text;
}

std::size_t second_answers_logged(const logging::LogCapture& capture) {
  std::size_t n = 0;
  for (const auto& e : capture.events()) {
    n += e.level == logging::Level::Error && e.message == kSecondAnswer ? 1 : 0;
  }
  return n;
}

struct Asked {
  FfiConnectionRequest_t* request;
  runtime::oneshot::Receiver<bool> answer;
};

Asked ask(const multiplexer::physical::ConnectingPeer& peer) {
  auto [sender, receiver] = runtime::oneshot::channel<bool>();
  return Asked{new_connection_request(core::connection_request_info(peer), std::move(sender)), std::move(receiver)};
}

TEST(ConnectionRequest, EveryTransportShowsItsConnectionTypeAndAPeerWithoutMetadataShowsEmptyMaps) {
  using transports::LegacyTransport;
  // The host's connection types are presence's transport kinds: 0 Bluetooth, 1 AccessPoint,
  // 2 P2PWiFi, 3 WebSocket, 4 Multicast.
  const struct {
    LegacyTransport transport;
    std::uint8_t connection_type;
  } cases[] = {
      {LegacyTransport::Tcp, 1},       {LegacyTransport::Udp, 1},       {LegacyTransport::Websocket, 3},
      {LegacyTransport::Awdl, 2},      {LegacyTransport::Bluetooth, 0}, {LegacyTransport::WifiAware, 2},
      {LegacyTransport::Multicast, 4}, {LegacyTransport::UnitTest, 1},
  };
  static_assert(std::extent_v<decltype(cases)> == transports::kLegacyTransports.size());
  const auto key = auth::keys::LocalPeerKey::random();
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.transport));
    Asked asked = ask({key.public_key(), c.transport, std::nullopt, std::nullopt});
    EXPECT_EQ(zeltoffi_connection_request_connection_type(asked.request), c.connection_type);
    EXPECT_EQ(text_of(zeltoffi_connection_request_peer_metadata_json(asked.request)), "{}");
    EXPECT_EQ(text_of(zeltoffi_connection_request_identity_service_metadata_json(asked.request)), "{}");
    EXPECT_EQ(key_text_of(asked.request), key.public_key().to_string());
    zeltoffi_connection_request_free(asked.request);
  }
}

TEST(ConnectionRequest, PresentedMetadataIsShownAsJsonEachInItsOwnField) {
  const auto key = auth::keys::LocalPeerKey::random();
  auto peer_info = auth::keys::SignedInfo::from_unsigned_map({{"name", boost::json::value("b")}}, key,
                                                             auth::keys::SignaturePurpose::PeerInfo);
  auto identity_info = auth::keys::SignedInfo::from_unsigned_map(
      {{"user_id", boost::json::value("u-7")}, {"level", boost::json::value(3)}}, key,
      auth::keys::SignaturePurpose::IdentityServiceInfo);
  ASSERT_TRUE(peer_info && identity_info);
  Asked asked = ask({key.public_key(), transports::LegacyTransport::Tcp, *peer_info, *identity_info});
  EXPECT_EQ(text_of(zeltoffi_connection_request_peer_metadata_json(asked.request)), R"({"name":"b"})");
  EXPECT_EQ(text_of(zeltoffi_connection_request_identity_service_metadata_json(asked.request)),
            R"({"level":3,"user_id":"u-7"})");
  zeltoffi_connection_request_free(asked.request);
}

TEST(ConnectionRequest, OnlyTheFirstAnswerCountsAndASecondIsLoggedOnce) {
  for (bool first : {true, false}) {
    SCOPED_TRACE(first);
    logging::LogCapture capture;
    Asked asked = ask({auth::keys::LocalPeerKey::random().public_key(), transports::LegacyTransport::Tcp,
                       std::nullopt, std::nullopt});
    zeltoffi_connection_request_authorize(asked.request, first);
    EXPECT_EQ(second_answers_logged(capture), 0u);
    zeltoffi_connection_request_authorize(asked.request, !first);
    EXPECT_EQ(second_answers_logged(capture), 1u);
    zeltoffi_connection_request_free(asked.request);
    auto answer = asked.answer.try_recv();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, first);
  }
}

TEST(ConnectionRequest, RacingAnswersCountOnce) {
  constexpr int kThreads = 8;
  logging::LogCapture capture;
  Asked asked = ask({auth::keys::LocalPeerKey::random().public_key(), transports::LegacyTransport::Tcp, std::nullopt,
                     std::nullopt});
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([request = asked.request, i] { zeltoffi_connection_request_authorize(request, i % 2 == 0); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(second_answers_logged(capture), static_cast<std::size_t>(kThreads - 1));
  EXPECT_TRUE(asked.answer.try_recv().has_value());
  zeltoffi_connection_request_free(asked.request);
}

TEST(ConnectionRequest, FreedUnansweredClosesTheAnswerAndALateAnswerIsDroppedQuietly) {
  logging::LogCapture capture;
  Asked unanswered = ask({auth::keys::LocalPeerKey::random().public_key(), transports::LegacyTransport::Tcp,
                          std::nullopt, std::nullopt});
  zeltoffi_connection_request_free(unanswered.request);
  auto none = unanswered.answer.try_recv();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), make_error_code(runtime::Errc::closed));

  // The waiting side gave up before the host answered: the answer goes nowhere, and is no second answer.
  std::optional<Asked> late = ask({auth::keys::LocalPeerKey::random().public_key(), transports::LegacyTransport::Tcp,
                                   std::nullopt, std::nullopt});
  FfiConnectionRequest_t* request = late->request;
  late.reset();
  zeltoffi_connection_request_authorize(request, true);
  zeltoffi_connection_request_free(request);
  EXPECT_EQ(second_answers_logged(capture), 0u);
}

TEST(ConnectionRequest, ANullRequestIsRefusedWithEmptyResultsThatStayValid) {
  slice_ref_uint8_t peer = zeltoffi_connection_request_peer_metadata_json(nullptr);
  slice_ref_uint8_t identity = zeltoffi_connection_request_identity_service_metadata_json(nullptr);
  for (slice_ref_uint8_t slice : {peer, identity}) {
    EXPECT_NE(slice.ptr, nullptr);
    EXPECT_EQ(slice.len, 0u);
  }
  // Still readable after the calls returned (a host may keep the slice).
  EXPECT_EQ(*peer.ptr, 0);
  EXPECT_EQ(key_text_of(nullptr), "");
  EXPECT_EQ(zeltoffi_connection_request_connection_type(nullptr), 1);
  zeltoffi_connection_request_authorize(nullptr, true);
  zeltoffi_connection_request_free(nullptr);
}

}  // namespace
}  // namespace zelto::ffi
