// The logging configuration read from the environment, and the builder that turns it into the
// configuration branch of the process-wide subscriber: the line layer that writes the on-disk
// log files, the optional span export, and the panic hook.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/dispatch.h"
#include "logging/env_filter.h"
#include "logging/otel_layer.h"
#include "logging/panic.h"

namespace zelto::logging::tracing_config {

// The environment variable (and option) of the configuration's directive filter.
inline constexpr std::string_view kLogFilterVariable = "ZELTO_LOG";

enum class LogFormat { Json, Full };
std::string_view to_string(LogFormat format) noexcept;
// "json" in any letter case gives Json; anything else Full. Never fails.
LogFormat parse_log_format(std::string_view text);

// A directive filter that is copied through its text (directives that no longer parse are dropped).
class ClonableEnvFilter {
 public:
  explicit ClonableEnvFilter(EnvFilter filter) : filter_(std::move(filter)) {}
  static std::expected<ClonableEnvFilter, std::string> parse(std::string_view text);
  ClonableEnvFilter(const ClonableEnvFilter& other);
  ClonableEnvFilter& operator=(const ClonableEnvFilter& other);
  ClonableEnvFilter(ClonableEnvFilter&&) = default;
  ClonableEnvFilter& operator=(ClonableEnvFilter&&) = default;

  const EnvFilter& filter() const noexcept { return filter_; }
  EnvFilter& filter() noexcept { return filter_; }
  std::string to_string() const { return filter_.to_string(); }

 private:
  EnvFilter filter_;
};

// Where spans are exported, told by the collector address's port.
struct TracingEndpoint {
  enum class Kind { Grpc, Http, Unknown, Disabled };
  Kind kind = Kind::Disabled;
  std::string url;
  // "Grpc(<url>)", "Http(<url>)", "Unknown(<url>)" or "Disabled". Never fails.
  static TracingEndpoint parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const TracingEndpoint&) const = default;
};

enum class TracingProtocol { Grpc, HttpProtobuf, Infer };
std::expected<TracingProtocol, std::string> parse_tracing_protocol(std::string_view text);
std::string_view to_string(TracingProtocol protocol) noexcept;

// The span exporter an endpoint and a protocol call for (none when export is disabled); logs a
// warning when the protocol goes against the port's usual one.
enum class SpanExporterKind { Grpc, Http };
std::optional<SpanExporterKind> choose_exporter(const TracingEndpoint& endpoint, TracingProtocol protocol);

// The exporter chosen by choose_exporter, built for the endpoint's URL: gRPC calls to its host and
// port, or HTTP POSTs of protobuf to "v1/traces" below its path. Null when export is disabled;
// the client's error when it cannot be built.
std::expected<std::unique_ptr<trace_export::SpanTransport>, std::string> to_exporter(const TracingEndpoint& endpoint,
                                                                                       TracingProtocol protocol);
// The HTTP address of trace export below an endpoint: "http://c:4318/" gives "http://c:4318/v1/traces".
std::string http_traces_url(std::string_view endpoint);

struct OpenTelemetryConfig {
  TracingEndpoint endpoint;
  TracingProtocol protocol = TracingProtocol::Grpc;
  double ratio = 1.0;
  // Leave the process-wide propagator alone.
  bool skip_global_propagator = false;
};

struct TracingConfig {
  std::optional<ClonableEnvFilter> log_filter;
  LogFormat tracing_format = LogFormat::Full;
  bool disable_color = false;
  OpenTelemetryConfig opentelemetry;
  std::map<std::string, std::string> resource_attributes;
  PanicConfig panic;
  std::function<void()> panic_wait;
  std::function<void()> panic_flush;
  bool panic_abort = false;

  // Every setting from its environment variable, else its default. A value its setting cannot
  // take is ignored with one warning (logged to the calling thread's sinks); none ends the
  // process.
  static TracingConfig from_default_env();
  // Reads through `lookup` instead of the process environment (null: unset).
  static TracingConfig from_lookup(const std::function<std::optional<std::string>(std::string_view)>& lookup);

  // Adds each comma-separated directive that parses to the filter (creating it when absent).
  TracingConfig& with_directives(std::string_view directives);
  // No spans are exported.
  TracingConfig& disable_remote_tracing();
};

// Where the line layer writes: the on-disk rotating log files. `line` ends in a line feed; it is
// handed over so that it can travel on into the writer's queue without a copy.
class LineOutput {
 public:
  virtual ~LineOutput() = default;
  // Whether a line of `target` would be kept; asked before the line is formatted.
  virtual bool wants(std::string_view target) const { return true; }
  virtual void write_line(std::string_view target, std::string line) = 0;
  // As write_line, with the line taken from `line`, which is left holding an emptied buffer for
  // the next line when the output keeps the buffers of lines it wrote (empty otherwise).
  virtual void pass_line(std::string_view target, std::string& line) {
    write_line(target, std::move(line));
    line.clear();
  }
  // Lines made one after another by one thread, in order, each of a target that wants() kept (the
  // targets are not told again); `lines` is left holding emptied buffers for the next lines, as
  // many as the output keeps (possibly none).
  virtual void pass_lines(std::vector<std::string>& lines) {
    for (auto& line : lines) write_line({}, std::move(line));
    lines.clear();
  }
};

// One line of the on-disk log for an event, in the configured format.
std::string format_line(LogFormat format, bool ansi, const Event& event);

// The layer that writes each event as one line into `output`.
std::shared_ptr<Sink> init_layers(LogFormat format, bool ansi, std::shared_ptr<LineOutput> output);

// The builder's failure: which piece could not be built, and that piece's own description.
struct Error {
  enum class Kind { OpenTelemetry, OpenTelemetryExporter, TracingSubscriber };
  Kind kind;
  std::string detail;
  // "OpenTelemetryExporter(<detail>)".
  std::string debug() const;
};

struct Layers {
  SinkList layers;
  std::optional<ClonableEnvFilter> filter;
};

// The instrumentation scope of exported spans.
inline constexpr std::string_view kOtelScopeName = "tracing-otel-subscriber";

// The span export layer (an OpenTelemetryLayer), or null when export is disabled. Installs the
// W3C Trace Context propagator process-wide first, unless the configuration skips it. The
// resource is `resource_attributes` followed by "service.name".
std::expected<std::shared_ptr<Sink>, Error> init_opentelemetry_layer(const TracingConfig& config,
                                                                     std::string_view service_name,
                                                                     trace_export::BatchSettings settings = {});

// Installs the panic hook, builds the span export layer when an endpoint is configured, and the
// line layer; logs the span "init_tracing" and the event "initializing tracing" on the calling
// thread's sinks.
std::expected<Layers, Error> build_tracing_layers_inner(const TracingConfig& config,
                                                              std::string_view service_name,
                                                              std::shared_ptr<LineOutput> output);

}  // namespace zelto::logging::tracing_config
