// The two messages of a remote query: the one request a requester sends on a fresh channel of the
// remote-query service and the one response it gets back. Each is one channel payload holding a
// TLV envelope. Requests may be CBOR or JSON; responses are always CBOR, written with definite
// lengths and shortest heads so that equal responses are equal bytes. Every message is a
// one-entry map keyed by its version; "1" is the only one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "limited_text/limited_text.h"
#include "time/instant.h"
#include "types/value/value.h"
#include "zql/access/all_errors.h"
#include "zql/dto/v1.h"
#include "zql/request/execute_response.h"

namespace zelto::peer::remote_query {

using limited_text::LimitedText;

// The texts of the messages' readers.
inline constexpr std::string_view kDeserializeFailed = "Failed to deserialize TLV into requested type";
inline constexpr std::string_view kNoOpReceived = "No-Op message received";

// What a requester receives when its query did not run, with the code letter it travels under.
class ServiceError {
 public:
  // In declaration order.
  enum class Kind : std::uint8_t {
    Denied,
    DisallowedQueryType,
    Timeout,
    RemoteQueryDisabled,
    UnsatisfactoryRequesterPermissions,
    MalformedQuery,
    ExecutionError,
    ResponseTooLong,
    ConfigurationError,
    UnsupportedQueryFormat,
    CompatibilityError,
    SerializationError,
    ReceiveError,
  };

  // A variant without text; a text-carrying kind gets an empty text.
  explicit ServiceError(Kind kind) : kind_(kind) {
    if (carries_text(kind)) text_ = LimitedText(std::string());
  }
  // A text-carrying variant; the text is cut to 500 bytes. Given a variant without text, the
  // text is dropped.
  ServiceError(Kind kind, std::string_view text) : kind_(kind) {
    if (carries_text(kind)) text_ = LimitedText(text);
  }

  static bool carries_text(Kind kind) noexcept;
  // "n", "q", "t", "d", "p", "m", "e", "l", "g", "u", "c", "w", "r".
  static std::string_view code_of(Kind kind) noexcept;
  static std::optional<Kind> from_code(std::string_view code) noexcept;

  Kind kind() const noexcept { return kind_; }
  const std::optional<LimitedText>& text() const noexcept { return text_; }

  // "Remote query is disabled at target", "Error when executing remote query: <text>", ...
  std::string message() const;
  // The variant's name, with its text when it has one: ExecutionError("...").
  std::string debug() const;

  friend bool operator==(const ServiceError&, const ServiceError&) = default;

 private:
  Kind kind_;
  std::optional<LimitedText> text_;
};

// A failed execution as the requester learns it: the store access's own refusals by their
// kind, everything else as an execution error with its text.
ServiceError service_error_from(const zql::access::AllErrors& error);

struct QueryWarning {
  LimitedText description;
  std::optional<types::Value> id;
  friend bool operator==(const QueryWarning&, const QueryWarning&) = default;
};

struct QuerySucceeded {
  std::vector<types::Value::Object> items;
  std::vector<QueryWarning> warnings;
  std::uint64_t extra_warnings_count = 0;

  // The rows as plain objects and the warnings the engine kept; the mutated ids stay behind.
  static QuerySucceeded from(const zql::request::ExecuteResponse& response);
  std::string debug() const;
  friend bool operator==(const QuerySucceeded&, const QuerySucceeded&) = default;
};

// Only a response read from a peer can be NoOp; this system never sends one.
struct NoOpResponse {
  friend bool operator==(const NoOpResponse&, const NoOpResponse&) = default;
};

struct ServiceResponse {
  std::variant<QuerySucceeded, ServiceError, NoOpResponse> node;

  const QuerySucceeded* succeeded() const noexcept { return std::get_if<QuerySucceeded>(&node); }
  const ServiceError* failed() const noexcept { return std::get_if<ServiceError>(&node); }
  // QuerySucceeded(...) or QueryFailed(...).
  std::string debug() const;
  friend bool operator==(const ServiceResponse&, const ServiceResponse&) = default;
};

// The request's "t": a length of time, as seconds and nanoseconds.
struct RequestDuration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  time::Duration to_duration() const noexcept;
  friend bool operator==(const RequestDuration&, const RequestDuration&) = default;
};

struct ServiceRequest {
  std::string i;
  zql::dto::v1::Statement q;
  RequestDuration t;
  friend bool operator==(const ServiceRequest&, const ServiceRequest&) = default;
};

// ---- the serving side

// A request payload read as the service reads it: the envelope (ReceiveError with the
// envelope's error), its value as CBOR or JSON (SerializationError, always with the packager's
// one text), then the version conversion (CompatibilityError for a kind other than "q").
std::expected<ServiceRequest, ServiceError> read_request(std::span<const std::uint8_t> payload);

// The CBOR value of a response, {"1": {...}}.
std::vector<std::uint8_t> response_cbor(const ServiceResponse& response);
// The CBOR bytes in an envelope of type tag 9 and no semantic tag.
std::vector<std::uint8_t> wrap_cbor_envelope(std::vector<std::uint8_t> cbor);

// ---- the requesting side

// The request as CBOR in an envelope of type tag 9.
std::vector<std::uint8_t> write_request(const ServiceRequest& request);
// A response payload; the error is the decoder's text.
std::expected<ServiceResponse, std::string> read_response(std::span<const std::uint8_t> payload);

}  // namespace zelto::peer::remote_query
