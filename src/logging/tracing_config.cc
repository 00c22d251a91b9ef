#include "logging/tracing_config.h"

#include <fmt/format.h>
#include <pthread.h>

#include <atomic>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <span>

#include "logging/line_batch.h"
#include "logging/line_parts.h"
#include "logging/text.h"
#include "logging/trace_export.h"
#include "otlp_wire/grpc_client.h"
#include "otlp_wire/http_client.h"
#include "text_utils/utf8.h"

namespace zelto::logging::tracing_config {

using namespace std::string_view_literals;

namespace {

constexpr std::string_view kTarget = "tracing_config";

using detail::lower_ascii;
using detail::trim;

void warn_ignored(std::string_view variable, std::string_view value, std::string_view reason) {
  ZLOG_WARN(kTarget, "ignoring an environment value the logging configuration cannot take",
            field("variable", variable), field("value", value), field("error", reason));
}

// A small per-thread number, as the line format shows it.
std::uint64_t thread_number() {
  static std::atomic<std::uint64_t> next{1};
  thread_local std::uint64_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""sv; break;
      case '\\': out += "\\\\"sv; break;
      case '\n': out += "\\n"sv; break;
      case '\r': out += "\\r"sv; break;
      case '\t': out += "\\t"sv; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void append_json_value(std::string& out, const FieldValue& value) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          append_json_string(out, v);
        } else if constexpr (std::is_same_v<V, Display>) {
          append_json_string(out, v.text);
        } else if constexpr (std::is_same_v<V, double>) {
          if (std::isfinite(v)) {
            out += format_value(value);
          } else {
            append_json_string(out, format_value(value));
          }
        } else {
          out += format_value(value);
        }
      },
      value);
}

std::vector<Field> span_fields(const SpanRecord& span) {
  std::vector<Field> fields(span.fields().begin(), span.fields().end());
  for (auto& recorded : span.recorded_fields()) {
    auto same = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == recorded.name; });
    if (same != fields.end()) {
      same->value = recorded.value;
    } else {
      fields.push_back(std::move(recorded));
    }
  }
  return fields;
}

// Calls `f` with the span's fields as a line shows them. Only a span with values recorded after
// its creation needs the merged copy; a line is written for every event, so the common span is
// read where it is.
template <class F>
void with_span_fields(const SpanRecord& span, F&& f) {
  if (!span.has_recorded_fields()) {
    f(std::span<const Field>(span.fields()));
    return;
  }
  const std::vector<Field> fields = span_fields(span);
  f(std::span<const Field>(fields));
}

// The span path of a full line, outermost first, each span after its parents.
void append_full_span_path(LineWriter& out, bool ansi, const SpanRecord& span) {
  if (const SpanRecord* parent = span.parent().get()) append_full_span_path(out, ansi, *parent);
  if (ansi) out += "\x1b[1m"sv;
  out += span.name();
  with_span_fields(span, [&](std::span<const Field> fields) {
    if (!fields.empty()) {
      out += ansi ? "{\x1b[0m"sv : "{"sv;
      write_fields(out, fields, false, ansi);
      out += ansi ? "\x1b[1m}\x1b[0m"sv : "}"sv;
    } else if (ansi) {
      out += "\x1b[0m"sv;
    }
  });
  out += ansi ? "\x1b[2m:\x1b[0m"sv : ":"sv;
}

std::vector<const SpanRecord*> span_path(const Event& event) {
  std::vector<const SpanRecord*> path;
  for (const SpanRecord* s = event.span; s != nullptr; s = s->parent().get()) path.insert(path.begin(), s);
  return path;
}

// What follows the timestamp up to the thread's number, as "{:>5}" and " ThreadId(" write it, in
// one piece per level.
std::string_view level_piece(Level level, bool ansi) {
  switch (level) {
    case Level::Trace: return ansi ? "\x1b[0m \x1b[35mTRACE\x1b[0m ThreadId("sv : " TRACE ThreadId("sv;
    case Level::Debug: return ansi ? "\x1b[0m \x1b[34mDEBUG\x1b[0m ThreadId("sv : " DEBUG ThreadId("sv;
    case Level::Info: return ansi ? "\x1b[0m \x1b[32m INFO\x1b[0m ThreadId("sv : "  INFO ThreadId("sv;
    case Level::Warn: return ansi ? "\x1b[0m \x1b[33m WARN\x1b[0m ThreadId("sv : "  WARN ThreadId("sv;
    case Level::Error: return ansi ? "\x1b[0m \x1b[31mERROR\x1b[0m ThreadId("sv : " ERROR ThreadId("sv;
  }
  return {};
}

// The span paths a thread wrote last, each with the innermost span's id: the spans of one statement
// carry nearly all of its lines, and a path is much of a line's cost. A path whose spans have had
// values recorded since they were made is written afresh each time, since those may change.
struct KeptPath {
  std::uint64_t span = 0;  // no span has id 0
  bool ansi = false;
  std::string text;
};
struct KeptPaths {
  std::array<KeptPath, 4> paths;
  std::size_t next = 0;
};

// The span path of a full line and the space after it, from `kept` when the thread wrote it before.
void append_span_path_of(LineWriter& out, bool ansi, const SpanRecord& span, KeptPaths* kept) {
  if (kept != nullptr) {
    for (const SpanRecord* s = &span; s != nullptr; s = s->parent().get()) {
      if (s->has_recorded_fields()) {
        kept = nullptr;
        break;
      }
    }
  }
  if (kept == nullptr) {
    append_full_span_path(out, ansi, span);
    out += ' ';
    return;
  }
  for (const auto& path : kept->paths) {
    if (path.span == span.id() && path.ansi == ansi) {
      out += path.text;
      return;
    }
  }
  KeptPath& path = kept->paths[kept->next];
  kept->next = (kept->next + 1) % kept->paths.size();
  path.span = 0;  // until its text is whole
  path.text.clear();
  {
    LineWriter text(path.text);
    append_full_span_path(text, ansi, span);
    text += ' ';
  }
  path.span = span.id();
  path.ansi = ansi;
  out += path.text;
}

void write_full_line(LineWriter& out, bool ansi, const Event& event, KeptPaths* kept);

void append_full_line(std::string& out, bool ansi, const Event& event, KeptPaths* kept = nullptr) {
  // Most lines fit, so a line is one allocation, or none in a buffer that held an earlier line.
  out.reserve(out.size() + 1024);
  LineWriter line(out);
  write_full_line(line, ansi, event, kept);
}

void write_full_line(LineWriter& out, bool ansi, const Event& event, KeptPaths* kept) {
  if (ansi) out += "\x1b[2m"sv;
  write_timestamp(out, /*utc=*/true);
  out += level_piece(event.level, ansi);
  const auto thread = thread_number();
  if (thread < 10) out += '0';
  append_integer(out, thread);
  out += ") "sv;
  if (event.span != nullptr) append_span_path_of(out, ansi, *event.span, kept);
  if (ansi) out += "\x1b[2m"sv;
  out += event.target;
  out += ':';
  if (ansi) out += "\x1b[0m"sv;
  out += ' ';
  out += event.message;
  write_fields(out, event.fields, !event.message.empty(), ansi);
  out += '\n';
}

void append_json_span(std::string& out, const SpanRecord& span) {
  out += "{"sv;
  for (const auto& f : span_fields(span)) {
    append_json_string(out, f.name);
    out += ':';
    append_json_value(out, f.value);
    out += ',';
  }
  out += "\"name\":"sv;
  append_json_string(out, span.name());
  out += '}';
}

void append_json_line(std::string& out, const Event& event) {
  out += "{\"timestamp\":\""sv;
  append_timestamp(out, /*utc=*/true);
  out += "\",\"level\":"sv;
  append_json_string(out, level_name(event.level));
  if (!event.message.empty()) {
    out += ",\"message\":"sv;
    append_json_string(out, event.message);
  }
  for (const auto& f : event.fields) {
    if (f.name.starts_with("log.")) continue;
    out += ',';
    append_json_string(out, f.name);
    out += ':';
    append_json_value(out, f.value);
  }
  out += ",\"target\":"sv;
  append_json_string(out, event.target);
  auto path = span_path(event);
  if (!path.empty()) {
    out += ",\"span\":"sv;
    append_json_span(out, *path.back());
    out += ",\"spans\":["sv;
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (i > 0) out += ',';
      append_json_span(out, *path[i]);
    }
    out += ']';
  }
  char name[32] = "";
  if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0] != '\0') {
    out += ",\"threadName\":"sv;
    append_json_string(out, name);
  }
  out += fmt::format(",\"threadId\":\"ThreadId({})\"}}\n", thread_number());
}

void append_line(std::string& out, LogFormat format, bool ansi, const Event& event, KeptPaths* kept = nullptr) {
  if (format == LogFormat::Json) {
    append_json_line(out, event);
  } else {
    append_full_line(out, ansi, event, kept);
  }
}

// Set as the thread's line buffer goes at the thread's end: what the thread still logs after that
// (from the destructors of other thread-locals) is formatted into a string of its own.
thread_local constinit bool t_line_gone = false;

// The buffer each thread formats its next line into: the output hands back one of a line it
// already wrote, so that a line allocates nothing once the writer's spares are there. While a
// LineBatch is open on the thread, its lines wait in `held` for the output they were made for.
struct LineBuffer {
  std::string text;
  KeptPaths paths;
  int batches = 0;
  std::shared_ptr<LineOutput> held_for;
  std::vector<std::string> held;
  // Emptied buffers for the next held lines.
  std::vector<std::string> spare;
  ~LineBuffer() { t_line_gone = true; }
};
thread_local LineBuffer t_line;

// More lines than a commit writes are handed over at once.
constexpr std::size_t kMostHeld = 32;

// The held lines to their output; the buffers it hands back are kept for the next ones. The lines
// leave the thread's buffer first, so that a line logged on the way is written on its own.
void hand_over(LineBuffer& buffer) noexcept {
  if (buffer.held.empty()) return;
  auto output = std::move(buffer.held_for);
  std::vector<std::string> lines = std::move(buffer.held);
  buffer.held_for = nullptr;
  buffer.held.clear();
  const int batches = std::exchange(buffer.batches, 0);
  try {
    output->pass_lines(lines);
    for (auto& line : lines) {
      if (buffer.spare.size() >= kMostHeld) break;
      line.clear();
      buffer.spare.push_back(std::move(line));
    }
  } catch (...) {
    // A failing output loses these lines only, as it would each line written alone.
  }
  buffer.batches = batches;
  // The vector's room serves the next batch.
  lines.clear();
  if (buffer.held.empty() && buffer.held.capacity() < lines.capacity()) buffer.held = std::move(lines);
}

class LineLayer final : public Sink {
 public:
  LineLayer(LogFormat format, bool ansi, std::shared_ptr<LineOutput> output)
      : format_(format), ansi_(ansi), output_(std::move(output)) {}
  // A line reads its spans through the event; the layer keeps nothing of them.
  bool observes_spans() const noexcept override { return false; }
  void on_event(const Event& event) override {
    if (!output_ || !output_->wants(event.target)) return;
    if (t_line_gone) {
      output_->write_line(event.target, format_line(format_, ansi_, event));
      return;
    }
    LineBuffer& buffer = t_line;
    if (buffer.batches > 0 && hold(buffer, event)) return;
    // Taken out while in use: an event logged while this line is written gets a buffer of its own.
    std::string line = std::exchange(buffer.text, {});
    line.clear();
    // Formatting logs nothing, so the kept paths serve this line alone.
    append_line(line, format_, ansi_, event, &buffer.paths);
    output_->pass_line(event.target, line);
    buffer.text = std::move(line);
  }

 private:
  // Keeps the line of a DEBUG or TRACE event among the held ones; any other line is written at
  // once, after what is held (false).
  bool hold(LineBuffer& buffer, const Event& event) {
    const bool held = static_cast<std::uint8_t>(event.level) >= static_cast<std::uint8_t>(Level::Debug);
    if (!buffer.held.empty() && (!held || buffer.held_for != output_)) hand_over(buffer);
    if (!held) return false;
    std::string line;
    if (!buffer.spare.empty()) {
      line = std::move(buffer.spare.back());
      buffer.spare.pop_back();
    }
    append_line(line, format_, ansi_, event, &buffer.paths);
    buffer.held_for = output_;
    buffer.held.push_back(std::move(line));
    if (buffer.held.size() >= kMostHeld) hand_over(buffer);
    return true;
  }

  LogFormat format_;
  bool ansi_;
  std::shared_ptr<LineOutput> output_;
};

class HttpTransport final : public trace_export::SpanTransport {
 public:
  HttpTransport(otlp_wire::OtlpHttpClient client, std::string url) : client_(std::move(client)), url_(std::move(url)) {}
  std::expected<void, std::string> send(std::string request) override {
    return client_.send_bytes(url_, std::move(request));
  }

 private:
  otlp_wire::OtlpHttpClient client_;
  std::string url_;
};

class GrpcTransport final : public trace_export::SpanTransport {
 public:
  explicit GrpcTransport(otlp_wire::OtlpGrpcClient client) : client_(std::move(client)) {}
  std::expected<void, std::string> send(std::string request) override {
    return client_.unary(otlp_wire::kTraceExportMethod, std::move(request));
  }

 private:
  otlp_wire::OtlpGrpcClient client_;
};

}  // namespace

std::string_view to_string(LogFormat format) noexcept { return format == LogFormat::Json ? "json" : "full"; }

LogFormat parse_log_format(std::string_view text) {
  // Full lower-casing of the letters that matter: only the exact word "json" selects JSON.
  return lower_ascii(text) == "json" ? LogFormat::Json : LogFormat::Full;
}

std::expected<ClonableEnvFilter, std::string> ClonableEnvFilter::parse(std::string_view text) {
  auto filter = EnvFilter::parse(text);
  if (!filter) return std::unexpected(filter.error());
  return ClonableEnvFilter(std::move(*filter));
}

ClonableEnvFilter::ClonableEnvFilter(const ClonableEnvFilter& other)
    : filter_(EnvFilter::parse_lenient(other.filter_.to_string())) {}

ClonableEnvFilter& ClonableEnvFilter::operator=(const ClonableEnvFilter& other) {
  if (this != &other) filter_ = EnvFilter::parse_lenient(other.filter_.to_string());
  return *this;
}

TracingEndpoint TracingEndpoint::parse(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) {
    ZLOG_TRACE(kTarget, "invalid URL for tracing endpoint, remote tracing disabled", field("otel_endpoint", text),
               field("url_parse_error", parsed.error().message()));
    return TracingEndpoint{};
  }
  boost::urls::url url(*parsed);
  std::string scheme = lower_ascii(url.scheme());
  if (!url.has_authority()) {
    // "collector:4317" reads as the scheme "collector" with a path: nothing to put a port on.
    ZLOG_TRACE(kTarget, "missing port in tracing endpoint, defaulting to gRPC on 4317; use an explicit port to suppress this warning",
               field("otel_endpoint", text));
    return TracingEndpoint{Kind::Grpc, std::string(url.buffer())};
  }
  url.set_scheme(scheme);
  url.set_encoded_host(lower_ascii(url.encoded_host()));
  const bool special = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
  // Special schemes always have a path, "/" at least.
  if (special && url.encoded_path().empty()) url.set_path_absolute(true);
  std::uint16_t default_port = scheme == "http" || scheme == "ws" ? 80
                               : scheme == "https" || scheme == "wss" ? 443
                               : scheme == "ftp" ? 21 : 0;
  if (url.has_port() && (url.port().empty() || url.port_number() == default_port)) url.remove_port();
  if (url.has_port()) {
    std::uint16_t port = url.port_number();
    Kind kind = port == 4317 ? Kind::Grpc : port == 4318 ? Kind::Http : Kind::Unknown;
    return TracingEndpoint{kind, std::string(url.buffer())};
  }
  url.set_port_number(4317);
  ZLOG_TRACE(kTarget, "missing port in tracing endpoint, defaulting to gRPC on 4317; use an explicit port to suppress this warning",
             field("otel_endpoint", text));
  return TracingEndpoint{Kind::Grpc, std::string(url.buffer())};
}

std::optional<SpanExporterKind> choose_exporter(const TracingEndpoint& endpoint, TracingProtocol protocol) {
  using Kind = TracingEndpoint::Kind;
  switch (endpoint.kind) {
    case Kind::Disabled:
      return std::nullopt;
    case Kind::Grpc:
      if (protocol == TracingProtocol::HttpProtobuf) {
        ZLOG_WARN("tracing_config::otel", "using http/protobuf for OpenTelemetry on port '4317', typically used for grpc");
        return SpanExporterKind::Http;
      }
      return SpanExporterKind::Grpc;
    case Kind::Http:
      if (protocol == TracingProtocol::Grpc) {
        ZLOG_WARN("tracing_config::otel", "using grpc for OpenTelemetry on port '4318', typically used for http/protobuf");
        return SpanExporterKind::Grpc;
      }
      return SpanExporterKind::Http;
    case Kind::Unknown:
      return protocol == TracingProtocol::HttpProtobuf ? SpanExporterKind::Http : SpanExporterKind::Grpc;
  }
  return std::nullopt;
}

std::string http_traces_url(std::string_view endpoint) {
  auto parsed = boost::urls::parse_absolute_uri(endpoint);
  if (!parsed) return std::string(endpoint);
  boost::urls::url url(*parsed);
  std::string path(url.encoded_path());
  if (path.empty() || path.back() != '/') path += '/';
  path += otlp_wire::kTracesPath;
  url.set_encoded_path(path);
  return std::string(url.buffer());
}

std::expected<std::unique_ptr<trace_export::SpanTransport>, std::string> to_exporter(const TracingEndpoint& endpoint,
                                                                                       TracingProtocol protocol) {
  auto kind = choose_exporter(endpoint, protocol);
  if (!kind) return nullptr;
  ZLOG_TRACE(kTarget, "", field("otel_protocol", *kind == SpanExporterKind::Grpc ? "grpc" : "http"));
  if (*kind == SpanExporterKind::Grpc) {
    auto client = otlp_wire::OtlpGrpcClient::build(endpoint.url);
    if (!client) return std::unexpected(client.error());
    return std::make_unique<GrpcTransport>(std::move(*client));
  }
  auto scheme = boost::urls::parse_absolute_uri(endpoint.url);
  if (!scheme || (scheme->scheme() != "http" && scheme->scheme() != "https") || scheme->encoded_host().empty()) {
    return std::unexpected(std::string("OTLP HTTP endpoint must be an http or https URL with a host"));
  }
  auto client = otlp_wire::OtlpHttpClient::build({});
  if (!client) return std::unexpected(client.error());
  return std::make_unique<HttpTransport>(std::move(*client), http_traces_url(endpoint.url));
}

std::expected<std::shared_ptr<Sink>, Error> init_opentelemetry_layer(const TracingConfig& config,
                                                                     std::string_view service_name,
                                                                     trace_export::BatchSettings settings) {
  const auto& otel = config.opentelemetry;
  if (otel.endpoint.kind == TracingEndpoint::Kind::Disabled) return nullptr;
  if (!otel.skip_global_propagator) {
    trace_export::set_propagator(std::make_shared<const trace_export::TraceContextPropagator>());
  }
  auto transport = to_exporter(otel.endpoint, otel.protocol);
  if (!transport) return std::unexpected(Error{Error::Kind::OpenTelemetryExporter, transport.error()});
  std::vector<otlp_wire::KeyValue> resource;
  for (const auto& [key, value] : config.resource_attributes) resource.push_back({key, value});
  resource.push_back({"service.name", std::string(service_name)});
  auto processor = std::make_unique<trace_export::BatchSpanProcessor>(std::move(*transport), std::move(resource),
                                                                      std::string(kOtelScopeName), settings);
  return std::make_shared<trace_export::OpenTelemetryLayer>(std::move(processor), otel.ratio);
}

std::string TracingEndpoint::to_string() const {
  switch (kind) {
    case Kind::Grpc: return fmt::format("Grpc({})", url);
    case Kind::Http: return fmt::format("Http({})", url);
    case Kind::Unknown: return fmt::format("Unknown({})", url);
    case Kind::Disabled: break;
  }
  return "Disabled";
}

std::expected<TracingProtocol, std::string> parse_tracing_protocol(std::string_view text) {
  std::string_view trimmed = trim(text);
  std::string lower = lower_ascii(trimmed);
  if (lower.empty()) return TracingProtocol::Infer;
  if (lower == "grpc") return TracingProtocol::Grpc;
  if (lower == "http/protobuf") return TracingProtocol::HttpProtobuf;
  if (lower == "http/json") {
    return std::unexpected(std::string(
        "'http/json' is not supported by the OTLP client yet. Options are 'grpc' and 'http/protobuf'"));
  }
  return std::unexpected(fmt::format("Unknown protocol '{}'. Options are 'grpc' and 'http/protobuf'", trimmed));
}

std::string_view to_string(TracingProtocol protocol) noexcept {
  switch (protocol) {
    case TracingProtocol::Grpc: return "grpc";
    case TracingProtocol::HttpProtobuf: return "http/protobuf";
    case TracingProtocol::Infer: break;
  }
  return "";
}

TracingConfig TracingConfig::from_lookup(
    const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  TracingConfig config;
  if (auto filter = lookup(kLogFilterVariable)) {
    if (auto parsed = ClonableEnvFilter::parse(*filter)) {
      config.log_filter = std::move(*parsed);
    } else {
      warn_ignored(kLogFilterVariable, *filter, parsed.error());
    }
  }
  if (auto format = lookup("TRACING_FORMAT")) config.tracing_format = parse_log_format(*format);
  if (auto no_color = lookup("NO_COLOR")) {
    if (*no_color == "true") {
      config.disable_color = true;
    } else if (*no_color == "false") {
      config.disable_color = false;
    } else {
      warn_ignored("NO_COLOR", *no_color, "expected \"true\" or \"false\"");
    }
  }
  config.opentelemetry.endpoint = TracingEndpoint::parse(lookup("OTEL_EXPORTER_OTLP_ENDPOINT").value_or("Disabled"));
  if (auto protocol = lookup("OTEL_EXPORTER_OTLP_PROTOCOL")) {
    if (auto parsed = parse_tracing_protocol(*protocol)) {
      config.opentelemetry.protocol = *parsed;
    } else {
      warn_ignored("OTEL_EXPORTER_OTLP_PROTOCOL", *protocol, parsed.error());
    }
  }
  if (auto ratio = lookup("OTEL_EXPORTER_SAMPLING_RATIO")) {
    std::string_view text = *ratio;
    // A decimal number as a whole (with "inf" and "nan"): no blanks, no hexadecimal.
    std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    double value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    const bool signed_twice = text.starts_with('+') && (digits.starts_with('-') || digits.starts_with('+'));
    const bool whole = !digits.empty() && !signed_twice && error == std::errc() && end == digits.data() + digits.size();
    if (whole) {
      config.opentelemetry.ratio = value;
    } else {
      warn_ignored("OTEL_EXPORTER_SAMPLING_RATIO", text, "not a floating-point number");
    }
  }
  if (auto message = lookup("PANIC_MESSAGE")) config.panic.message = *message;
  return config;
}

TracingConfig TracingConfig::from_default_env() {
  return from_lookup([](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    // A value that is not valid UTF-8 counts as unset, as a text option cannot hold it.
    if (value == nullptr || !text_utils::is_utf8(value)) return std::nullopt;
    return std::string(value);
  });
}

TracingConfig& TracingConfig::with_directives(std::string_view directives) {
  directives = trim(directives);
  if (!log_filter) log_filter.emplace(EnvFilter{});
  std::size_t start = 0;
  while (start <= directives.size()) {
    auto comma = directives.find(',', start);
    auto piece = directives.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (auto directive = EnvFilter::parse_directive(piece)) log_filter->filter().add_directive(std::move(*directive));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return *this;
}

TracingConfig& TracingConfig::disable_remote_tracing() {
  opentelemetry.endpoint = TracingEndpoint{};
  return *this;
}

std::string Error::debug() const {
  std::string_view name = kind == Kind::OpenTelemetry ? "OpenTelemetry"
                          : kind == Kind::OpenTelemetryExporter ? "OpenTelemetryExporter"
                                                                : "TracingSubscriber";
  return fmt::format("{}({})", name, detail);
}

std::string format_line(LogFormat format, bool ansi, const Event& event) {
  std::string out;
  append_line(out, format, ansi, event);
  return out;
}

}  // namespace zelto::logging::tracing_config

namespace zelto::logging {

LineBatch::LineBatch() noexcept
    : buffer_(tracing_config::t_line_gone ? nullptr : &tracing_config::t_line) {
  if (buffer_ != nullptr) ++static_cast<tracing_config::LineBuffer*>(buffer_)->batches;
}

// The buffer outlives the batch: a thread's buffer goes only after every scope of the thread has
// ended, or, in the destructor of another thread-local, before the batch was opened.
LineBatch::~LineBatch() {
  auto* buffer = static_cast<tracing_config::LineBuffer*>(buffer_);
  if (buffer != nullptr && --buffer->batches == 0) tracing_config::hand_over(*buffer);
}

}  // namespace zelto::logging

namespace zelto::logging::tracing_config {

std::shared_ptr<Sink> init_layers(LogFormat format, bool ansi, std::shared_ptr<LineOutput> output) {
  return std::make_shared<LineLayer>(format, ansi, std::move(output));
}

std::expected<Layers, Error> build_tracing_layers_inner(const TracingConfig& config, std::string_view service_name,
                                                        std::shared_ptr<LineOutput> output) {
  Span span(Level::Info, "init_tracing", field("config.service_name", service_name),
            field("tracing_format", to_string(config.tracing_format)));
  if (config.log_filter) span.record("zelto_log", config.log_filter->to_string());
  span.record("otel_ratio", config.opentelemetry.ratio);
  span.record("otel_endpoint", config.opentelemetry.endpoint.to_string());
  if (config.opentelemetry.protocol != TracingProtocol::Infer) {
    span.record("otel_protocol", to_string(config.opentelemetry.protocol));
  }
  auto entered = span.enter();

  Layers result;
  if (config.log_filter) result.filter = *config.log_filter;

  init_panic(config.panic, config.panic_flush, config.panic_wait, config.panic_abort);

  auto otel_layer = init_opentelemetry_layer(config, service_name);
  if (!otel_layer) return std::unexpected(otel_layer.error());
  ZLOG_INFO(kTarget, "initializing tracing", field("opentelemetry_enabled", *otel_layer != nullptr),
            field("loki_enabled", false));
  if (*otel_layer) result.layers.push_back(std::move(*otel_layer));
  result.layers.push_back(init_layers(config.tracing_format, !config.disable_color, std::move(output)));
  return result;
}

}  // namespace zelto::logging::tracing_config
