#include "transport_websocket/client/request.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "test_support/run.h"

namespace zelto::transport_websocket::client {
namespace {

boost::urls::url parse(std::string_view text) { return boost::urls::url(*boost::urls::parse_uri(text)); }

RequestInputs inputs() {
  RequestInputs in;
  in.app_id = "my app&co";
  in.outer_protocol = '2';
  in.protocol_min = 13;
  in.protocol_max = 27;
  in.sdk.platform = types::Platform::MacOS;
  in.sdk.language = types::Language::Cpp;
  in.sdk.version = "1.2.3-beta+x";
  in.sdk.commit = "abcdef0123";
  return in;
}

TEST(WebsocketRequest, PathGetsTheSyncSuffixAndTheQueryKeepsWhatTheUrlHad) {
  struct Case {
    std::string_view configured;
    std::string_view path;
    std::string_view query_prefix;
  };
  const Case cases[] = {
      {"wss://h.example", "/_zelto/ws", ""},
      {"wss://h.example/", "/_zelto/ws", ""},
      {"ws://127.0.0.1:9000/base/", "/base/_zelto/ws", ""},
      {"ws://127.0.0.1:9000/base", "/base/_zelto/ws", ""},
      {"wss://h.example/sync//", "/sync/_zelto/ws", ""},
      {"wss://h.example/x?a=1&b=2", "/x/_zelto/ws", "a=1&b=2&"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    auto url = request_url(parse(c.configured), inputs());
    EXPECT_EQ(url.encoded_path(), c.path);
    EXPECT_TRUE(std::string(url.encoded_query()).starts_with(std::string(c.query_prefix) + "app_id="));
    EXPECT_EQ(url.scheme(), parse(c.configured).scheme());
    EXPECT_EQ(url.encoded_host_and_port(), parse(c.configured).encoded_host_and_port());
  }
}

TEST(WebsocketRequest, QueryPairsComeInOrderFormEncodedAsAnOutsideEncoderWritesThem) {
  auto in = inputs();
  in.routing_hint = 77;
  auto url = request_url(parse("wss://h.example/"), in);
  // Node's URLSearchParams is the application/x-www-form-urlencoded serializer of the URL standard.
  const std::string script =
      "const p = new URLSearchParams(); for (const [k, v] of JSON.parse(process.argv[1])) p.append(k, v);"
      " process.stdout.write(p.toString());";
  const std::string pairs =
      R"([["app_id","my app&co"],["outer_protocol","50"],["zelto_protocol_min","13"],["zelto_protocol_max","27"],)"
      R"(["sdk_platform","Mac"],["sdk_language","CPlusPlus"],["sdk_semver","1.2.3-beta+x"],)"
      R"(["sdk_core_commit","abcdef0123"],["routing_hint","77"]])";
  const std::string expected = test_support::run_checked("node -e " + test_support::shell_quote(script) + " " +
                                                         test_support::shell_quote(pairs));
  EXPECT_EQ(url.encoded_query(), expected);
  EXPECT_NE(expected.find("my+app%26co"), std::string::npos);

  in.routing_hint.reset();
  auto without = request_url(parse("wss://h.example/"), in);
  EXPECT_EQ(std::string(without.encoded_query()).find("routing_hint"), std::string::npos);
  EXPECT_EQ(request_target(without), "/_zelto/ws?" + std::string(without.encoded_query()));
}

TEST(WebsocketRequest, HeadersInOrderAndValuesThatCouldEndAHeaderAreRefused) {
  EXPECT_EQ(request_headers("KEY", std::nullopt, std::nullopt), (std::vector<RequestHeader>{{kPeerPubkeyHeader, "KEY"}}));
  EXPECT_EQ(request_headers("KEY", 5, std::string("tok")),
            (std::vector<RequestHeader>{{kPeerPubkeyHeader, "KEY"}, {kRoutingHintHeader, "5"}, {kAuthHeader, "tok"}}));
  EXPECT_TRUE(is_valid_header_value("eyJ.abc-_ def\t"));
  EXPECT_FALSE(is_valid_header_value("tok\r\nX-Evil: 1"));
  EXPECT_FALSE(is_valid_header_value(std::string("a\0b", 3)));
  EXPECT_FALSE(is_valid_header_value("a\x7f"));
}

TEST(WebsocketRequest, PlatformAndLanguageAreSentByVariantName) {
  EXPECT_EQ(platform_variant_name(types::Platform::MacOS), "Mac");
  EXPECT_EQ(platform_variant_name(types::Platform::IOS), "Ios");
  EXPECT_EQ(platform_variant_name(types::Platform::TvOS), "Tvos");
  EXPECT_EQ(platform_variant_name(types::Platform::Unknown), "Unknown");
  EXPECT_EQ(language_variant_name(types::Language::Cpp), "CPlusPlus");
  EXPECT_EQ(language_variant_name(types::Language::ObjectiveC), "ObjectiveC");
  EXPECT_EQ(language_variant_name(types::Language::Python), "Python");
}

}  // namespace
}  // namespace zelto::transport_websocket::client
