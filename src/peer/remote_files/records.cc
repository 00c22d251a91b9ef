#include "peer/remote_files/records.h"

#include <algorithm>
#include <array>
#include <limits>

#include <boost/json/serialize.hpp>

#include "auth/manual_identity/manual_identity.h"
#include "logging/log.h"
#include "types/ids/attachment_handle.h"
#include "types/value/value_json.h"
#include "zql_shared/mutators.h"

namespace zelto::peer::remote_files {

namespace {

constexpr std::string_view kTarget = "zelto_peer::remote_file_request";

Error json_error(std::string text) { return Error(Error::Kind::Json, text, text); }

// The reader's description of an unexpected value: its JSON type and, for scalars, the value.
std::string describe(const boost::json::value& j) {
  switch (j.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return std::string("boolean `") + (j.get_bool() ? "true" : "false") + "`";
    case boost::json::kind::int64: return "integer `" + std::to_string(j.get_int64()) + "`";
    case boost::json::kind::uint64: return "integer `" + std::to_string(j.get_uint64()) + "`";
    case boost::json::kind::double_: return "floating point `" + boost::json::serialize(j) + "`";
    case boost::json::kind::string: return "string " + boost::json::serialize(j);
    case boost::json::kind::array: return "sequence";
    case boost::json::kind::object: return "map";
  }
  return "value";
}

Error invalid_type(const boost::json::value& j, std::string_view expected) {
  return json_error("invalid type: " + describe(j) + ", expected " + std::string(expected));
}

// The members of a record given as an object (by key) or as an array (by position). An array may
// be shorter than the record only when `min_len` allows it; a missing member reads as null.
struct Members {
  std::vector<const boost::json::value*> at;
  const boost::json::value* get(std::size_t i) const { return at[i]; }
};

Result<Members> members_of(const boost::json::value& j, std::string_view name, std::span<const std::string_view> keys,
                           std::size_t min_len, bool keys_required) {
  Members m;
  m.at.assign(keys.size(), nullptr);
  if (const auto* o = j.if_object()) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto it = o->find(keys[i]);
      if (it != o->end()) {
        m.at[i] = &it->value();
      } else if (keys_required) {
        return std::unexpected(json_error("missing field `" + std::string(keys[i]) + "`"));
      }
    }
    return m;
  }
  if (const auto* a = j.if_array()) {
    const std::string expected = std::string(name) + " with " + std::to_string(keys.size()) + " elements";
    if (a->size() > keys.size()) {
      return std::unexpected(json_error("invalid length " + std::to_string(a->size()) +
                                        ", expected fewer elements in array"));
    }
    if (a->size() < min_len) {
      return std::unexpected(json_error("invalid length " + std::to_string(a->size()) + ", expected " + expected));
    }
    for (std::size_t i = 0; i < a->size(); ++i) m.at[i] = &(*a)[i];
    return m;
  }
  return std::unexpected(invalid_type(j, name));
}

bool absent(const boost::json::value* v) { return v == nullptr || v->is_null(); }

Result<std::optional<std::string>> opt_string(const boost::json::value* v) {
  if (absent(v)) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string"));
  return std::optional<std::string>(std::string(v->get_string()));
}

Result<std::optional<bool>> opt_bool(const boost::json::value* v) {
  if (absent(v)) return std::optional<bool>();
  if (!v->is_bool()) return std::unexpected(invalid_type(*v, "a boolean"));
  return std::optional<bool>(v->get_bool());
}

Result<std::optional<std::uint64_t>> opt_u64(const boost::json::value* v) {
  if (absent(v)) return std::optional<std::uint64_t>();
  if (v->is_uint64()) return std::optional<std::uint64_t>(v->get_uint64());
  if (v->is_int64() && v->get_int64() >= 0) return std::optional<std::uint64_t>(v->get_int64());
  return std::unexpected(invalid_type(*v, "u64"));
}

bool has_diagnostics(FileKind k) { return k == FileKind::DeviceLogs; }
bool has_log_metadata(FileKind k) { return k == FileKind::DeviceLogs || k == FileKind::DeviceMetrics; }

Result<std::optional<boost::json::object>> read_diagnostics(FileKind kind, const boost::json::value* v) {
  if (absent(v)) return std::optional<boost::json::object>();
  if (!has_diagnostics(kind)) return std::unexpected(invalid_type(*v, "unit"));
  if (!v->is_object()) return std::unexpected(invalid_type(*v, "struct OnDiskLogsDiagnostics"));
  return std::optional<boost::json::object>(v->get_object());
}

// A log or metrics range: both bounds optional, each an RFC 3339 text.
Result<void> check_log_metadata(const boost::json::value& v) {
  static constexpr std::array<std::string_view, 2> kKeys{"range_start", "range_end"};
  auto m = members_of(v, "struct LogMetadata", kKeys, 2, false);
  if (!m) return std::unexpected(std::move(m.error()));
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    auto s = opt_string(m->get(i));
    if (!s) return std::unexpected(std::move(s.error()));
  }
  return {};
}

Result<RemoteFileRequestStatus> read_status(FileKind kind, const boost::json::value& j) {
  static constexpr std::array<std::string_view, 4> kKeys{"requested_at", "success", "message", "diagnostics"};
  auto m = members_of(j, "struct RemoteFileRequestStatus", kKeys, 4, false);
  if (!m) return std::unexpected(std::move(m.error()));
  RemoteFileRequestStatus s;
  auto at = opt_string(m->get(0));
  if (!at) return std::unexpected(std::move(at.error()));
  auto ok = opt_bool(m->get(1));
  if (!ok) return std::unexpected(std::move(ok.error()));
  auto msg = opt_string(m->get(2));
  if (!msg) return std::unexpected(std::move(msg.error()));
  auto diag = read_diagnostics(kind, m->get(3));
  if (!diag) return std::unexpected(std::move(diag.error()));
  s.requested_at = std::move(*at);
  s.success = *ok;
  s.message = std::move(*msg);
  s.diagnostics = std::move(*diag);
  return s;
}

Result<RemoteFileResponseAttachment> read_attachment(FileKind kind, const boost::json::value& j) {
  static constexpr std::array<std::string_view, 3> kKeys{"_id", "_len", "_meta"};
  auto m = members_of(j, "struct RemoteFileResponseAttachment", kKeys, 3, false);
  if (!m) return std::unexpected(std::move(m.error()));
  RemoteFileResponseAttachment a;
  // The store renders an attachment's id as its bytes; other writers may give the id's text.
  if (const auto* bytes = m->get(0) ? m->get(0)->if_array() : nullptr) {
    std::string raw;
    for (const auto& b : *bytes) {
      if (!(b.is_uint64() && b.get_uint64() <= 255) && !(b.is_int64() && b.get_int64() >= 0 && b.get_int64() <= 255)) {
        return std::unexpected(invalid_type(b, "u8"));
      }
      raw.push_back(static_cast<char>(b.is_uint64() ? b.get_uint64() : static_cast<std::uint64_t>(b.get_int64())));
    }
    m->at[0] = nullptr;
    a.id = std::move(raw);
  }
  auto id = opt_string(m->get(0));
  if (!id) return std::unexpected(std::move(id.error()));
  if (*id) a.id = std::move(*id);
  auto len = opt_u64(m->get(1));
  if (!len) return std::unexpected(std::move(len.error()));
  a.len = *len;
  if (!absent(m->get(2))) {
    if (has_log_metadata(kind)) {
      auto checked = check_log_metadata(*m->get(2));
      if (!checked) return std::unexpected(std::move(checked.error()));
    }
    a.meta = *m->get(2);
  }
  return a;
}

// ---- RFC 3339 --------------------------------------------------------------------------------

// Whether the text is an RFC 3339 date-time (anything the grammar allows, leap seconds too) with a
// zero offset: read once as written, once with its offset replaced by "Z", it names one instant.
std::optional<bool> rfc3339_offset_is_zero(std::string_view s) {
  using auth::manual_identity::UtcDateTime;
  const auto as_written = UtcDateTime::parse_rfc3339(s, true);
  if (!as_written) return std::nullopt;
  const auto as_utc = UtcDateTime::parse_rfc3339(std::string(s.substr(0, 19)) + "Z", true);
  return as_utc && as_utc->seconds == as_written->seconds;
}

// The instant part of a status time, which the caller has validated.
std::string_view instant_of(std::string_view text) { return text.substr(0, 19); }

// Newest first: by instant, the text itself breaking ties so the order is total.
bool newer(std::string_view a, std::string_view b) {
  const auto ia = instant_of(a), ib = instant_of(b);
  return ia != ib ? ia > ib : a > b;
}

}  // namespace

std::string_view file_kind_key(FileKind k) noexcept {
  switch (k) {
    case FileKind::Bundle: return "bundle";
    case FileKind::DeviceLogs: return "device_logs";
    case FileKind::DeviceMetrics: return "device_metrics";
    case FileKind::Flamegraph: return "flamegraph";
  }
  return "bundle";
}

std::optional<FileKind> file_kind_from_key(std::string_view key) noexcept {
  for (const FileKind k : kAllFileKinds) {
    if (file_kind_key(k) == key) return k;
  }
  return std::nullopt;
}

std::string_view Error::name() const noexcept {
  static constexpr std::string_view kNames[] = {"PeerIdToDocId", "Store", "QlQuery",  "ZqlQuery",        "LiveQuery",
                                                "Document",      "Json",  "Crdt",     "AttachmentHandle"};
  return kNames[static_cast<std::size_t>(kind_)];
}

std::string Error::message() const {
  static constexpr std::string_view kPrefixes[] = {
      "could not convert peer ID string to document ID: ",
      "store error: ",
      "unable to compile query: ",
      "unable to compile query: ",
      "store observer error: ",
      "document error: ",
      "json conversion error: ",
      "crdt error: ",
      "attachment handle error: ",
  };
  return std::string(kPrefixes[static_cast<std::size_t>(kind_)]) + cause_;
}

std::string Error::debug() const {
  return std::string(name()) + "(" + (cause_debug_.empty() ? cause_ : cause_debug_) + ")";
}

std::string RemoteFileRequestTimeError::message() const {
  std::string_view phrase;
  switch (kind_) {
    case Kind::NotUtc: phrase = " is not in UTC, "; break;
    case Kind::NotRfc3339: phrase = " is not in RFC3339 format, "; break;
    case Kind::FractionalSeconds: phrase = " contains fractional seconds, "; break;
    case Kind::OptionalPunctuation:
      phrase = " contains optional punctuation (i.e., lower case letters or whitespace), ";
      break;
  }
  return "remote file request time " + text_ + std::string(phrase) +
         "must be RFC3339 in UTC with no fractional seconds, no whitespace, and capitalized letters (valid "
         "examples: 2023-08-20T14:52:13Z, 2023-08-20T14:52:13+00:00)";
}

std::expected<ValidatedRemoteFileRequestTime, RemoteFileRequestTimeError>
UnvalidatedRemoteFileRequestTime::validated_chrono_sortable() const {
  using K = RemoteFileRequestTimeError::Kind;
  const auto zero = rfc3339_offset_is_zero(text);
  if (!zero) return std::unexpected(RemoteFileRequestTimeError(K::NotRfc3339, text));
  if (!*zero || std::string_view(text).ends_with("-00:00")) {
    return std::unexpected(RemoteFileRequestTimeError(K::NotUtc, text));
  }
  for (const char c : text) {
    if (c == 'z' || c == 't' || c == ' ') return std::unexpected(RemoteFileRequestTimeError(K::OptionalPunctuation, text));
    if (c == '.') return std::unexpected(RemoteFileRequestTimeError(K::FractionalSeconds, text));
  }
  return ValidatedRemoteFileRequestTime(text);
}

boost::json::object RemoteFileRequestStatus::to_json() const {
  boost::json::object o;
  o["requested_at"] = requested_at ? boost::json::value(*requested_at) : boost::json::value(nullptr);
  o["success"] = success ? boost::json::value(*success) : boost::json::value(nullptr);
  o["message"] = message ? boost::json::value(*message) : boost::json::value(nullptr);
  o["diagnostics"] = diagnostics ? boost::json::value(*diagnostics) : boost::json::value(nullptr);
  return o;
}

Result<FlamegraphParameters> read_flamegraph_parameters(const boost::json::value& j) {
  static constexpr std::array<std::string_view, 2> kKeys{"frequency", "duration_millis"};
  auto m = members_of(j, "struct FlamegraphParameters", kKeys, 2, true);
  if (!m) return std::unexpected(std::move(m.error()));
  const auto* f = m->get(0);
  const auto* d = m->get(1);
  FlamegraphParameters p;
  if (f->is_int64() && f->get_int64() >= std::numeric_limits<std::int32_t>::min() &&
      f->get_int64() <= std::numeric_limits<std::int32_t>::max()) {
    p.frequency = static_cast<std::int32_t>(f->get_int64());
  } else if (f->is_uint64() && f->get_uint64() <= std::numeric_limits<std::int32_t>::max()) {
    p.frequency = static_cast<std::int32_t>(f->get_uint64());
  } else {
    return std::unexpected(invalid_type(*f, "i32"));
  }
  if (d->is_uint64()) {
    p.duration_millis = d->get_uint64();
  } else if (d->is_int64() && d->get_int64() >= 0) {
    p.duration_millis = static_cast<std::uint64_t>(d->get_int64());
  } else {
    return std::unexpected(invalid_type(*d, "u64"));
  }
  return p;
}

Result<RemoteFileRequest> read_remote_file_request(FileKind kind, const boost::json::value& j) {
  static constexpr std::array<std::string_view, 2> kKeys{"requested_at", "request_parameters"};
  auto m = members_of(j, "struct RemoteFileRequest", kKeys, 0, false);
  if (!m) return std::unexpected(std::move(m.error()));
  RemoteFileRequest r;
  auto at = opt_string(m->get(0));
  if (!at) return std::unexpected(std::move(at.error()));
  if (*at) r.requested_at = UnvalidatedRemoteFileRequestTime{std::move(**at)};
  const auto* params = m->get(1);
  if (kind == FileKind::Flamegraph) {
    if (params == nullptr) {
      r.flamegraph_parameters = FlamegraphParameters{};
    } else {
      auto p = read_flamegraph_parameters(*params);
      if (!p) return std::unexpected(std::move(p.error()));
      r.flamegraph_parameters = *p;
    }
  } else if (!absent(params)) {
    return std::unexpected(invalid_type(*params, "unit"));
  }
  return r;
}

Result<RemoteFileResponse> read_remote_file_response(FileKind kind, const boost::json::value& j) {
  static constexpr std::array<std::string_view, 2> kKeys{"request_status", "logs"};
  auto m = members_of(j, "struct RemoteFileResponse", kKeys, 2, false);
  if (!m) return std::unexpected(std::move(m.error()));
  RemoteFileResponse r;
  if (const auto* s = m->get(0); !absent(s)) {
    auto status = read_status(kind, *s);
    if (!status) return std::unexpected(std::move(status.error()));
    r.request_status = std::move(*status);
  }
  if (const auto* l = m->get(1); !absent(l)) {
    const auto* o = l->if_object();
    if (o == nullptr) return std::unexpected(invalid_type(*l, "a map"));
    r.logs.emplace();
    for (const auto& entry : *o) {
      auto a = read_attachment(kind, entry.value());
      if (!a) return std::unexpected(std::move(a.error()));
      r.logs->emplace(std::string(entry.key()), std::move(*a));
    }
  }
  return r;
}

bool is_remote_file_request_unfulfilled(const ValidatedRemoteFileRequestTime& requested_at,
                                        const LastRequestedFile& last_requested, const RemoteFileResponse& response) {
  if (last_requested) {
    if (std::holds_alternative<LastRequestedInvalid>(*last_requested)) return true;
    if (std::get<ValidatedRemoteFileRequestTime>(*last_requested).instant() != requested_at.instant()) return true;
  }
  const auto& status = response.request_status;
  if (!status || !status->requested_at || !status->success) return true;
  const auto answered = UnvalidatedRemoteFileRequestTime{*status->requested_at}.validated_chrono_sortable();
  if (!answered) return true;
  return !*status->success || answered->instant() < requested_at.instant();
}

Result<store::document::Document> update_document_with_remote_file_request_result(
    store::document::Document document, FileKind kind, const RemoteFileRequestStatus& status,
    const std::optional<AttachedFile>& attachment, const std::optional<types::Value>& metadata) {
  const std::string key(file_kind_key(kind));
  const boost::json::object status_json = status.to_json();
  ZLOG_DEBUG(kTarget,
             "attaching remote file request result to " + std::string(kLumePeerInfoCollection) +
                 " document with key " + key,
             logging::field("remote_file_request_status", boost::json::serialize(status_json)),
             logging::field("at_handle", attachment ? std::to_string(attachment->len) + " bytes" : std::string("none")));

  types::Value::Object reg;
  reg.emplace(std::string(types::Value::kTypeMarkerKey), types::Value::u64(1));
  reg.emplace(std::string(types::Value::kTypedValueKey), types::from_json_value(boost::json::value(status_json)));
  if (auto set = document.update_at(std::string(kLogResponses) + "." + key + ".request_status",
                                    types::Value(std::move(reg)));
      !set) {
    return std::unexpected(Error(Error::Kind::Document, set.error().message(), set.error().debug()));
  }

  if (!status.requested_at || !attachment) return document;
  const auto time = UnvalidatedRemoteFileRequestTime{*status.requested_at}.validated_chrono_sortable();
  if (!time) return document;

  auto handle = types::AttachmentHandle::create(attachment->id, attachment->len, metadata);
  if (!handle) return std::unexpected(Error(Error::Kind::AttachmentHandle, handle.error().to_string(), handle.error().debug()));

  // Nested updates create the maps on the way and leave the other entries of "logs" alone.
  const auto under_logs = [&](zql_shared::Mutator leaf, const std::string& entry) {
    zql_shared::MapMutators logs;
    logs.emplace(entry, std::move(leaf));
    zql_shared::MapMutators per_kind;
    per_kind.emplace("logs", zql_shared::Mutator{zql_shared::mutators::MapUpdate{std::move(logs)}});
    zql_shared::MapMutators responses;
    responses.emplace(key, zql_shared::Mutator{zql_shared::mutators::MapUpdate{std::move(per_kind)}});
    zql_shared::MapMutators root;
    root.emplace(std::string(kLogResponses), zql_shared::Mutator{zql_shared::mutators::MapUpdate{std::move(responses)}});
    return root;
  };
  if (auto set = document.as_crdt_mut().mutate(
          under_logs(zql_shared::Mutator{zql_shared::mutators::SetAttachment{std::move(*handle)}}, time->text()));
      !set) {
    return std::unexpected(Error(Error::Kind::Crdt, set.error().message()));
  }

  // Only the two newest files stay referenced. After a concurrent merge something other than a
  // map may stand here; pruning then waits for the next answer.
  std::vector<std::string> keys;
  const boost::json::value whole = document.to_untyped_json_value();
  const boost::json::value* at = &whole;
  for (const std::string_view step : {kLogResponses, std::string_view(key), std::string_view("logs")}) {
    const auto* o = at->if_object();
    const auto* next = o ? o->if_contains(step) : nullptr;
    if (next == nullptr) return document;
    at = next;
  }
  if (!at->is_object()) return document;
  for (const auto& entry : at->get_object()) keys.emplace_back(entry.key());
  std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) { return newer(a, b); });
  for (std::size_t i = 2; i < keys.size(); ++i) {
    auto removed = document.as_crdt_mut().mutate(under_logs(
        zql_shared::Mutator{zql_shared::mutators::RemoveField{zql_shared::RemoveTarget::typed(types::CrdtType::Attachment)}},
        keys[i]));
    if (!removed) return std::unexpected(Error(Error::Kind::Crdt, removed.error().message()));
  }
  return document;
}

}  // namespace zelto::peer::remote_files
