// Remote file requests as they stand in a peer's device-information document: a requester writes
// an entry under "log_requests", keyed by the kind of file; this peer answers under
// "log_responses" with the same key, a status register and a map "logs" from request time to the
// attachment that holds the file. Everything here is a plain function of its inputs; the handler
// decides when to call them and writes the document.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "store/document.h"
#include "types/value/value.h"

namespace zelto::peer::remote_files {

inline constexpr std::string_view kLumePeerInfoCollection = "__lume_peer_info";
inline constexpr std::string_view kLogRequests = "log_requests";
inline constexpr std::string_view kLogResponses = "log_responses";

// The kinds differ only in what their requests carry and their answers describe.
enum class FileKind : std::uint8_t { Bundle, DeviceLogs, DeviceMetrics, Flamegraph };
inline constexpr FileKind kAllFileKinds[] = {FileKind::Bundle, FileKind::DeviceLogs, FileKind::DeviceMetrics,
                                            FileKind::Flamegraph};
std::string_view file_kind_key(FileKind k) noexcept;
std::optional<FileKind> file_kind_from_key(std::string_view key) noexcept;

// The error of the handler and of the document operations; each variant wraps the failure of the
// operation it names, kept as that failure's display and debug texts.
class Error {
 public:
  enum class Kind : std::uint8_t {
    PeerIdToDocId,
    Store,
    QlQuery,
    ZqlQuery,
    LiveQuery,
    Document,
    Json,
    Crdt,
    AttachmentHandle,
  };
  Error(Kind kind, std::string cause, std::string cause_debug = {})
      : kind_(kind), cause_(std::move(cause)), cause_debug_(std::move(cause_debug)) {}

  Kind kind() const noexcept { return kind_; }
  const std::string& cause() const noexcept { return cause_; }
  std::string_view name() const noexcept;
  // The variant's prefix ("store error: ", "json conversion error: ", ...) and the cause's text.
  std::string message() const;
  // The variant's name with the wrapped error.
  std::string debug() const;

 private:
  Kind kind_;
  std::string cause_;
  std::string cause_debug_;
};

template <class T>
using Result = std::expected<T, Error>;

// ---- request times ---------------------------------------------------------------------------

class RemoteFileRequestTimeError {
 public:
  enum class Kind : std::uint8_t { NotUtc, NotRfc3339, FractionalSeconds, OptionalPunctuation };
  RemoteFileRequestTimeError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  std::string message() const;
  friend bool operator==(const RemoteFileRequestTimeError&, const RemoteFileRequestTimeError&) = default;

 private:
  Kind kind_;
  std::string text_;
};

// A request time that passed validation: RFC 3339 in UTC, upper-case "T" and "Z" (or "+00:00"),
// whole seconds. The text is kept as the requester wrote it, since it keys the answer.
class ValidatedRemoteFileRequestTime {
 public:
  const std::string& text() const noexcept { return text_; }
  // The instant alone: "Z" and "+00:00" name the same one, and all valid texts share the same
  // layout up to the seconds, so the first 19 bytes order them by time.
  std::string_view instant() const noexcept { return std::string_view(text_).substr(0, 19); }
  friend bool operator==(const ValidatedRemoteFileRequestTime&, const ValidatedRemoteFileRequestTime&) = default;

 private:
  friend struct UnvalidatedRemoteFileRequestTime;
  explicit ValidatedRemoteFileRequestTime(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct UnvalidatedRemoteFileRequestTime {
  std::string text;
  std::expected<ValidatedRemoteFileRequestTime, RemoteFileRequestTimeError> validated_chrono_sortable() const;
};

// What the handler remembers of a kind: nothing yet, an invalid last request, or the time of the
// last request it fulfilled.
struct LastRequestedInvalid {
  friend bool operator==(const LastRequestedInvalid&, const LastRequestedInvalid&) = default;
};
using LastRequestedFile = std::optional<std::variant<LastRequestedInvalid, ValidatedRemoteFileRequestTime>>;

// ---- records ---------------------------------------------------------------------------------

struct FlamegraphParameters {
  std::int32_t frequency = 199;
  std::uint64_t duration_millis = 10000;
  friend bool operator==(const FlamegraphParameters&, const FlamegraphParameters&) = default;
};

struct RemoteFileRequest {
  std::optional<UnvalidatedRemoteFileRequestTime> requested_at;
  // Only flame-graph requests carry parameters; theirs default when the field is missing.
  std::optional<FlamegraphParameters> flamegraph_parameters;
};

struct RemoteFileRequestStatus {
  std::optional<std::string> requested_at;
  std::optional<bool> success;
  std::optional<std::string> message;
  std::optional<boost::json::object> diagnostics;

  // All four keys, a missing value as null.
  boost::json::object to_json() const;
};

struct RemoteFileResponseAttachment {
  std::optional<std::string> id;
  std::optional<std::uint64_t> len;
  std::optional<boost::json::value> meta;
};

struct RemoteFileResponse {
  std::optional<RemoteFileRequestStatus> request_status;
  std::optional<std::map<std::string, RemoteFileResponseAttachment, std::less<>>> logs;
};

// Readers of the JSON forms (object, or array in the order of the fields); a value that does not
// fit is a Json error.
Result<RemoteFileRequest> read_remote_file_request(FileKind kind, const boost::json::value& j);
Result<RemoteFileResponse> read_remote_file_response(FileKind kind, const boost::json::value& j);
Result<FlamegraphParameters> read_flamegraph_parameters(const boost::json::value& j);

// Whether the request of time `requested_at` still has to be fulfilled, given what the handler
// recorded for its kind and the answer that stands in the document.
bool is_remote_file_request_unfulfilled(const ValidatedRemoteFileRequestTime& requested_at,
                                        const LastRequestedFile& last_requested, const RemoteFileResponse& response);

// The file an answer references: the attachment's id bytes and length.
struct AttachedFile {
  std::vector<std::uint8_t> id;
  std::uint64_t len = 0;
};

// Writes the status of kind `kind` into the document and, for a valid request time with a file,
// references the file under "logs", keeping only the two newest entries there. On an error the
// caller gets no document, so a half-applied update is never stored.
Result<store::document::Document> update_document_with_remote_file_request_result(
    store::document::Document document, FileKind kind, const RemoteFileRequestStatus& status,
    const std::optional<AttachedFile>& attachment, const std::optional<types::Value>& metadata);

}  // namespace zelto::peer::remote_files
