// Remote file request records: the request-time validator, the readers of the JSON forms, the
// fulfilled test and the writing of an answer into the device-information document.
#include "peer/remote_files/records.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "crdt/causal/actor_id.h"
#include "peer/attachments/content_id.h"

namespace zelto::peer::remote_files {
namespace {

using TimeKind = RemoteFileRequestTimeError::Kind;

std::optional<TimeKind> time_error(std::string_view text) {
  auto v = UnvalidatedRemoteFileRequestTime{std::string(text)}.validated_chrono_sortable();
  if (v) {
    EXPECT_EQ(v->text(), text) << "a valid time is kept as written";
    return std::nullopt;
  }
  EXPECT_EQ(v.error().text(), text);
  return v.error().kind();
}

TEST(RemoteFileRequestTime, ValidatorTable) {
  const struct {
    std::string_view text;
    std::optional<TimeKind> expected;
  } cases[] = {
      {"2023-08-20T14:52:13Z", std::nullopt},
      {"2023-08-20T14:52:13+00:00", std::nullopt},
      {"2024-02-29T23:59:60Z", std::nullopt},  // leap day and leap second
      {"2023-08-20T14:52:13-00:00", TimeKind::NotUtc},
      {"2023-08-20T15:52:13+01:00", TimeKind::NotUtc},
      {"2023-08-20T14:52:13.5Z", TimeKind::FractionalSeconds},
      {"2023-08-20T14:52:13.5z", TimeKind::FractionalSeconds},  // the full stop comes first
      {"2023-08-20t14:52:13Z", TimeKind::OptionalPunctuation},
      {"2023-08-20T14:52:13z", TimeKind::OptionalPunctuation},
      {"2023-08-20 14:52:13Z", TimeKind::OptionalPunctuation},
      {"yesterday", TimeKind::NotRfc3339},
      {"2023-08-20T14:52:13", TimeKind::NotRfc3339},
      {"2023-02-29T14:52:13Z", TimeKind::NotRfc3339},
      {"2023-08-20T24:00:00Z", TimeKind::NotRfc3339},
      {"2023-08-20T14:52:13.Z", TimeKind::NotRfc3339},
      {"2023-08-20T14:52:13+0000", TimeKind::NotRfc3339},
      {"2023-08-20T14:52:13Z ", TimeKind::NotRfc3339},
      {"", TimeKind::NotRfc3339},
  };
  for (const auto& c : cases) EXPECT_EQ(time_error(c.text), c.expected) << c.text;
}

TEST(RemoteFileRequestTime, MessageNamesTheTextAndValidExamples) {
  const auto err = UnvalidatedRemoteFileRequestTime{"yesterday"}.validated_chrono_sortable().error();
  EXPECT_EQ(err.message(),
            "remote file request time yesterday is not in RFC3339 format, must be RFC3339 in UTC with no fractional "
            "seconds, no whitespace, and capitalized letters (valid examples: 2023-08-20T14:52:13Z, "
            "2023-08-20T14:52:13+00:00)");
  // Every example the advice gives passes the validator.
  for (const std::string_view example : {"2023-08-20T14:52:13Z", "2023-08-20T14:52:13+00:00"}) {
    EXPECT_EQ(time_error(example), std::nullopt) << example;
  }
}

boost::json::value json(std::string_view text) { return boost::json::parse(text); }

TEST(RemoteFileRecords, Readers) {
  const struct {
    FileKind kind;
    std::string_view request;
    bool readable;
    std::optional<FlamegraphParameters> parameters;
  } cases[] = {
      {FileKind::Bundle, R"({"requested_at": "2023-08-20T14:52:13Z"})", true, std::nullopt},
      {FileKind::Bundle, R"({"requested_at": null, "request_parameters": null, "other": 1})", true, std::nullopt},
      {FileKind::Bundle, R"({"requested_at": "x", "request_parameters": {}})", false, std::nullopt},
      {FileKind::DeviceLogs, R"(["2023-08-20T14:52:13Z"])", true, std::nullopt},
      {FileKind::DeviceLogs, R"(["a", null, 3])", false, std::nullopt},
      {FileKind::DeviceLogs, R"({"requested_at": 5})", false, std::nullopt},
      {FileKind::DeviceLogs, R"("2023-08-20T14:52:13Z")", false, std::nullopt},
      {FileKind::Flamegraph, R"({"requested_at": "x"})", true, FlamegraphParameters{199, 10000}},
      {FileKind::Flamegraph, R"({"request_parameters": {"frequency": 99, "duration_millis": 1000}})", true,
       FlamegraphParameters{99, 1000}},
      {FileKind::Flamegraph, R"(["x", [-1, 5]])", true, FlamegraphParameters{-1, 5}},
      {FileKind::Flamegraph, R"({"request_parameters": {"frequency": 99}})", false, std::nullopt},
      {FileKind::Flamegraph, R"({"request_parameters": null})", false, std::nullopt},
      {FileKind::Flamegraph, R"({"request_parameters": [1]})", false, std::nullopt},
      {FileKind::Flamegraph, R"({"request_parameters": {"frequency": 3000000000, "duration_millis": 1}})", false,
       std::nullopt},
      {FileKind::Flamegraph, R"({"request_parameters": {"frequency": 1, "duration_millis": -1}})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = read_remote_file_request(c.kind, json(c.request));
    ASSERT_EQ(r.has_value(), c.readable) << c.request;
    if (!r) {
      EXPECT_EQ(r.error().kind(), Error::Kind::Json);
      EXPECT_TRUE(r.error().message().starts_with("json conversion error: ")) << r.error().message();
      continue;
    }
    EXPECT_EQ(r->flamegraph_parameters, c.parameters) << c.request;
  }

  const struct {
    FileKind kind;
    std::string_view response;
    bool readable;
  } responses[] = {
      {FileKind::Bundle, R"({})", true},
      {FileKind::Bundle, R"({"request_status": null, "logs": null})", true},
      {FileKind::Bundle, R"({"request_status": {"diagnostics": {"a": 1}}})", false},
      {FileKind::DeviceLogs, R"({"request_status": {"success": true, "diagnostics": {"root_dir": "/x"}}})", true},
      {FileKind::DeviceLogs, R"({"request_status": {"success": "yes"}})", false},
      {FileKind::DeviceLogs, R"({"logs": {"t": {"_id": "i", "_len": 4, "_meta": {"range_start": 3}}}})", false},
      {FileKind::Flamegraph, R"({"logs": {"t": {"_id": "i", "_len": 4, "_meta": 3}}})", true},
      {FileKind::Bundle, R"([null])", false},
      {FileKind::Bundle, R"([null, null])", true},
  };
  for (const auto& c : responses) {
    EXPECT_EQ(read_remote_file_response(c.kind, json(c.response)).has_value(), c.readable) << c.response;
  }
}

ValidatedRemoteFileRequestTime valid(std::string_view text) {
  return *UnvalidatedRemoteFileRequestTime{std::string(text)}.validated_chrono_sortable();
}

RemoteFileResponse answered(std::optional<std::string> at, std::optional<bool> success) {
  RemoteFileResponse r;
  r.request_status = RemoteFileRequestStatus{std::move(at), success, std::string(), std::nullopt};
  return r;
}

TEST(RemoteFileRecords, Unfulfilled) {
  const auto t = valid("2023-08-20T14:52:13Z");
  const LastRequestedFile none;
  const LastRequestedFile same = ValidatedRemoteFileRequestTime(t);
  const LastRequestedFile other = valid("2023-08-20T14:52:12Z");
  const LastRequestedFile invalid = LastRequestedInvalid{};
  const struct {
    std::string_view what;
    const LastRequestedFile& last;
    RemoteFileResponse response;
    bool unfulfilled;
  } cases[] = {
      {"no answer", none, RemoteFileResponse{}, true},
      {"success for this time, after a restart", none, answered("2023-08-20T14:52:13Z", true), false},
      {"success for this time", same, answered("2023-08-20T14:52:13Z", true), false},
      {"failure for this time", same, answered("2023-08-20T14:52:13Z", false), true},
      {"success for an earlier time", none, answered("2023-08-20T14:52:12Z", true), true},
      {"success for a later time", none, answered("2023-08-20T14:52:14Z", true), false},
      {"success without a time", none, answered(std::nullopt, true), true},
      {"status without success", none, answered("2023-08-20T14:52:13Z", std::nullopt), true},
      {"status with an invalid time", none, answered("2023-08-20T14:52:14.1Z", true), true},
      {"handler recorded another time", other, answered("2023-08-20T14:52:13Z", true), true},
      {"handler recorded an invalid time", invalid, answered("2023-08-20T14:52:13Z", true), true},
      // The same instant written the other way is the same request, not a new one.
      {"answer with +00:00", none, answered("2023-08-20T14:52:13+00:00", true), false},
      {"recorded with +00:00", valid("2023-08-20T14:52:13+00:00"), answered("2023-08-20T14:52:13Z", true), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_remote_file_request_unfulfilled(t, c.last, c.response), c.unfulfilled) << c.what;
}

// ---- writing an answer -----------------------------------------------------------------------

store::document::Document device_document() {
  auto id = types::DocumentId::try_from_untrusted_str("pkAbc");
  auto value = types::Value::from_json_str(R"({"device_name": "d", "log_requests": {}})");
  return *store::document::Document::new_with(*id, crdt::ActorId::from_siteid64_epoch64(7, 1), *value);
}

AttachedFile file_of(std::string_view content) {
  const std::vector<std::uint8_t> bytes(content.begin(), content.end());
  auto made = attachments::id_and_len_of(bytes);
  const auto id = made->id.bytes();
  return AttachedFile{std::vector<std::uint8_t>(id.begin(), id.end()), made->len};
}

RemoteFileRequestStatus ok_status(std::string at) {
  return RemoteFileRequestStatus{std::move(at), true, std::string(), std::nullopt};
}

const boost::json::object& response_of(const boost::json::value& doc, std::string_view key) {
  return doc.at("log_responses").at(key).as_object();
}

std::vector<std::string> logs_keys(const store::document::Document& d, std::string_view key) {
  const auto whole = d.to_untyped_json_value();
  std::vector<std::string> keys;
  const auto& r = response_of(whole, key);
  if (const auto* logs = r.if_contains("logs")) {
    for (const auto& e : logs->as_object()) keys.emplace_back(e.key());
  }
  return keys;
}

TEST(RemoteFileAnswer, FailureStatusWritesOnlyTheStatus) {
  RemoteFileRequestStatus failed{"yesterday", false, "invalid remote file request time: x", std::nullopt};
  auto d = update_document_with_remote_file_request_result(device_document(), FileKind::Bundle, failed,
                                                           file_of("ignored"), types::Value::object());
  ASSERT_TRUE(d.has_value()) << d.error().message();
  const auto whole = d->to_untyped_json_value();
  EXPECT_EQ(boost::json::serialize(response_of(whole, "bundle")),
            R"({"request_status":{"diagnostics":null,"message":"invalid remote file request time: x","requested_at":"yesterday","success":false}})");
  EXPECT_EQ(whole.at("device_name"), "d");

  // A status without a time is written too, and references no file.
  RemoteFileRequestStatus timeless{std::nullopt, true, std::string(), std::nullopt};
  auto d2 = update_document_with_remote_file_request_result(*d, FileKind::Bundle, timeless, file_of("f"),
                                                            types::Value::object());
  ASSERT_TRUE(d2.has_value());
  EXPECT_EQ(response_of(d2->to_untyped_json_value(), "bundle").at("request_status").at("requested_at"), nullptr);
  EXPECT_TRUE(logs_keys(*d2, "bundle").empty());
}

TEST(RemoteFileAnswer, KeepsTheTwoNewestFiles) {
  auto d = device_document();
  const std::string t1 = "2023-08-20T14:52:11Z", t2 = "2023-08-20T14:52:12+00:00", t3 = "2023-08-20T14:52:13Z";
  for (const auto& t : {t2, t1}) {
    auto next = update_document_with_remote_file_request_result(std::move(d), FileKind::DeviceLogs, ok_status(t),
                                                                file_of(t), std::nullopt);
    ASSERT_TRUE(next.has_value()) << next.error().message();
    d = std::move(*next);
  }
  EXPECT_EQ(logs_keys(d, "device_logs"), (std::vector<std::string>{t1, t2}));

  // The same time again replaces its entry and drops nothing else.
  auto again = update_document_with_remote_file_request_result(d, FileKind::DeviceLogs, ok_status(t1), file_of("b"),
                                                               std::nullopt);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(logs_keys(*again, "device_logs"), (std::vector<std::string>{t1, t2}));

  const types::Value meta = *types::Value::from_json_str(R"({"range_start": "", "range_end": "x"})");
  auto third = update_document_with_remote_file_request_result(*again, FileKind::DeviceLogs, ok_status(t3),
                                                               file_of("c"), meta);
  ASSERT_TRUE(third.has_value()) << third.error().message();
  EXPECT_EQ(logs_keys(*third, "device_logs"), (std::vector<std::string>{t2, t3}));
  // What was written reads back as an answer.
  const auto back = read_remote_file_response(FileKind::DeviceLogs,
                                              response_of(third->to_untyped_json_value(), "device_logs"));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_TRUE(back->logs.has_value());
  EXPECT_EQ(back->logs->at(t3).len, 1u);
  EXPECT_EQ(response_of(third->to_untyped_json_value(), "device_logs").at("request_status").at("requested_at"), boost::json::value(t3));
  // The earlier holder of the document saw none of this.
  EXPECT_EQ(logs_keys(d, "device_logs"), (std::vector<std::string>{t1, t2}));
}

TEST(RemoteFileAnswer, BadAttachmentIsAnErrorAndNoDocument) {
  const auto d = update_document_with_remote_file_request_result(device_document(), FileKind::Flamegraph,
                                                                 ok_status("2023-08-20T14:52:13Z"),
                                                                 AttachedFile{{1, 2, 3}, 3}, types::Value::object());
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind(), Error::Kind::AttachmentHandle);
  EXPECT_TRUE(d.error().message().starts_with("attachment handle error: ")) << d.error().message();
}

}  // namespace
}  // namespace zelto::peer::remote_files
