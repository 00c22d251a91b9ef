/*
 * Decides whether and where metrics are pushed over OTLP/HTTP, and builds the one exporter that
 * does it. The install step passes through a chain of checks (switch, API key, endpoint,
 * interval), each of which logs and returns when it rules the export out. What remains is built
 * under a mutex: an HTTP client holding the key, a meter shared by recorder and provider, and the
 * exporter that owns them. The global pointer is set once, at the end, and later installs compare
 * their settings with it without replacing it.
 */
#include "metrics_exporters/otlp/exporter.h"

#include <cstdlib>
#include <mutex>
#include <random>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "logging/log.h"
#include "otlp_wire/http_client.h"
#include "metrics_exporters/otlp/recorder.h"
#include "sdk_version/sdk_version.h"
#include "text_utils/utf8.h"

namespace zelto::metrics_exporters::otlp {
namespace {

constexpr std::string_view kOtlpTarget = "zelto_metrics_exporter_trelix::otlp";

// Strips ASCII white space and returns a view into the caller's text, which must outlive it. Blank
// input returns early, because substr would throw on npos. For " ab " the first index is 1 and the
// last 2, giving a length of 2.
std::string_view trim(std::string_view s) {
  const auto ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Judges the host as written, without a name lookup: an IPv4 or IPv6 loopback address, or the name
// localhost in any letter case. Another name counts as remote even if it resolves to this device.
bool is_loopback_host(const boost::urls::url_view& u) {
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4: return u.host_ipv4_address().is_loopback();
    case boost::urls::host_type::ipv6: return u.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name: return boost::algorithm::iequals(u.host(), "localhost");
    default: return false;
  }
}

// Checks an explicitly given endpoint and returns the error of the first rule it breaks. The
// messages do not repeat the URL, which could hold credentials.
std::expected<ResolvedConfig, std::string> configured(std::string_view text, const std::optional<std::string>& app_id) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected("invalid OTLP metrics endpoint URL");
  boost::urls::url u(*parsed);
  // Lower-cases the scheme first, so that the plain comparisons below accept it in any letter
  // case.
  u.normalize_scheme();
  if (u.scheme() != "http" && u.scheme() != "https") return std::unexpected("OTLP metrics endpoint must use HTTP or HTTPS");
  if (!u.has_authority() || u.host().empty()) return std::unexpected("OTLP metrics endpoint must include a host");
  if (!u.user().empty() || u.has_password()) return std::unexpected("OTLP metrics endpoint must not include credentials");
  if (u.has_query() || u.has_fragment()) return std::unexpected("OTLP metrics endpoint must not include a query or fragment");
  // The API key travels with every request: in the clear only to this device.
  if (u.scheme() == "http" && !is_loopback_host(u)) {
    return std::unexpected("OTLP metrics endpoint must use HTTPS unless it is on this device");
  }
  // Different spellings of one URL become the same text here, which the comparison with the
  // default endpoint and the later comparison between two installs rely on.
  u.normalize();
  ResolvedConfig c;
  c.endpoint = std::string(u.buffer());
  // Appending works because query and fragment were refused above, so an empty path is the end of
  // the text.
  if (u.encoded_path().empty()) c.endpoint += "/";
  // The environment is a view, so it must point at text that lasts, as these literals do.
  c.environment = c.endpoint == kDefaultCollectorEndpoint ? "staging" : "custom";
  // A blank app id counts as missing; any other is kept as given, surrounding spaces included.
  c.app = app_id && !trim(*app_id).empty() ? *app_id : "unknown";
  return c;
}

// Guards the pointer below. Once set, the pointer does not change, so a caller may go on using it
// after the lock is released.
std::mutex g_otlp_mutex;
MetricsExporterOtlp* g_otlp = nullptr;  // never freed: lives as long as the process

// Settled at compile time from the target platform, as is the architecture below.
std::string_view build_os() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "macos";
#else
  return "unknown";
#endif
}

std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

}  // namespace

// A non-blank endpoint parameter wins, and its errors are final: there is no falling back to the
// server URL. Otherwise the server's host decides, and a host that is not a single label before
// the staging suffix gives an empty optional, which is not an error.
std::expected<std::optional<ResolvedConfig>, std::string> resolve_config(std::string_view endpoint_parameter,
                                                                         const std::optional<std::string>& server_url,
                                                                         const std::optional<std::string>& app_id) {
  const std::string_view endpoint = trim(endpoint_parameter);
  if (!endpoint.empty()) {
    auto c = configured(endpoint, app_id);
    if (!c) return std::unexpected(c.error());
    return std::optional<ResolvedConfig>(std::move(*c));
  }
  if (!server_url) return std::optional<ResolvedConfig>();
  auto parsed = boost::urls::parse_uri(*server_url);
  if (!parsed) return std::unexpected(parsed.error().message());
  const std::string host = std::string(parsed->host());
  // The size test refuses a host that is nothing but the suffix, which would leave an empty label.
  if (!parsed->has_authority() || host.size() <= kStagingDomainSuffix.size() || !host.ends_with(kStagingDomainSuffix)) {
    return std::optional<ResolvedConfig>();
  }
  const std::string label = host.substr(0, host.size() - kStagingDomainSuffix.size());
  // Just one label may stand before the suffix: "a" is accepted, "a.b" is not.
  if (label.find('.') != std::string::npos) return std::optional<ResolvedConfig>();
  return std::optional<ResolvedConfig>(
      ResolvedConfig{std::string(kDefaultCollectorEndpoint), app_id ? *app_id : label, "staging"});
}

// Null is what getenv returns for an unset variable. The text is copied at once, as a later change
// to the environment may invalidate the pointer.
std::optional<std::string> api_key_from(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string key(value);
  if (!text_utils::is_utf8(key) || trim(key).empty()) return std::nullopt;
  return key;
}

// The function-local static is built on the first call, and the language makes concurrent first
// calls wait for it.
const std::string& service_instance_id() {
  static const std::string id = [] {
    std::random_device rd;
    std::array<std::uint8_t, 16> b;
    for (auto& x : b) x = static_cast<std::uint8_t>(rd());
    // Sets the UUID's version digit to 4 and keeps the low half: 0xab becomes 0x4b.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    // Sets the top two bits to binary 10, the UUID variant: 0xff becomes 0xbf.
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) {
      // Hyphens before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 hex digits.
      if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
      s += fmt::format("{:02x}", b[i]);
    }
    return s;
  }();
  return id;
}

Attributes resource_attributes(const ResolvedConfig& config) {
  const auto version = sdk_version::sdk_version_copy();
  return {
      {"service.name", "zelto-sdk"},
      {"service.instance.id", service_instance_id()},
      {"service.version", version.version},
      {"deployment.environment", std::string(config.environment)},
      {"zelto.app", config.app},
      {"zelto.metrics.source", "zelto-core"},
      {"zelto.sdk.platform", std::string(types::platform_name(version.platform))},
      {"zelto.sdk.language", std::string(types::language_name(version.language))},
      {"os.type", std::string(build_os())},
      {"host.arch", std::string(build_arch())},
  };
}

void install(const configuration::ParameterStore& parameters, const std::optional<std::string>& server_url,
             const std::optional<std::string>& app_id) {
  if (!parameters.get<bool>("metrics_exporter_otlp_enabled")) {
    ZLOG_INFO(kOtlpTarget, "always-on remote metrics are disabled");
    return;
  }
  auto key = api_key_from(std::getenv("ZELTO_OTEL_API_KEY"));
  if (!key) {
    ZLOG_INFO(kOtlpTarget, "always-on remote metrics are disabled because no API key was provided",
              logging::field("environment_variable", "ZELTO_OTEL_API_KEY"));
    return;
  }
  // Copies the text out, so nothing below depends on the borrowed value, which ends with this
  // statement.
  std::string endpoint_text = *parameters.watch<std::string>("metrics_exporter_otlp_endpoint").borrow();
  auto resolved = resolve_config(endpoint_text, server_url, app_id);
  if (!resolved) {
    ZLOG_WARN(kOtlpTarget, "unable to resolve always-on remote metrics configuration",
              logging::field("error", resolved.error()));
    return;
  }
  // The outer result succeeded but holds no configuration, so this is logged as information and
  // not as a warning.
  if (!*resolved) {
    ZLOG_INFO(kOtlpTarget, "always-on remote metrics are unavailable for this Zelto deployment");
    return;
  }
  ResolvedConfig config = std::move(**resolved);
  std::uint64_t interval = parameters.get<configuration::Seconds>("metrics_exporter_otlp_interval_secs").count;
  // Raised before the comparison with a running exporter, so installs asking for 3 and for 10
  // seconds count as the same.
  if (interval < kMinimumIntervalSecs) {
    ZLOG_WARN(kOtlpTarget, "always-on remote metrics export interval is below the minimum; using the minimum",
              logging::field("configured_interval_secs", interval),
              logging::field("minimum_interval_secs", kMinimumIntervalSecs));
    interval = kMinimumIntervalSecs;
  }

  // Held until the exporter is built and stored, so two installs running at once cannot both
  // create one.
  std::lock_guard lock(g_otlp_mutex);
  if (g_otlp != nullptr) {
    // A repeated install with equal settings returns silently. App and environment take part in
    // the comparison though the message shows endpoint and interval; the API key is not compared.
    if (g_otlp->config() != config || g_otlp->interval_secs() != interval) {
      ZLOG_WARN(kOtlpTarget, "always-on remote metrics are process-wide and retain the first Zelto instance's context",
                logging::field("active_endpoint", g_otlp->config().endpoint),
                logging::field("requested_endpoint", config.endpoint),
                logging::field("active_interval_secs", g_otlp->interval_secs()),
                logging::field("requested_interval_secs", interval));
    }
    return;
  }
  // Leaves the global pointer null, so a later install can try again.
  auto fail = [](std::string_view error) {
    ZLOG_WARN(kOtlpTarget, "unable to initialize always-on remote metrics", logging::field("error", error));
  };
  // Being valid UTF-8 and not blank, as checked earlier, is not enough for a header value, so the
  // key is tested before it goes into the client.
  if (!otlp_wire::valid_header_value(*key)) return fail("ZELTO_OTEL_API_KEY is not a valid HTTP header value");
  auto client = otlp_wire::OtlpHttpClient::build({{"x-api-key", std::move(*key)}});
  if (!client) return fail(client.error());
  auto meter = std::make_shared<Meter>("zelto-metrics-exporter-trelix");
  auto recorder = std::make_shared<OtlpRecorder>(meter);
  // The send callback owns the client and its own copy of the endpoint, because it is used long
  // after this function's locals are gone.
  auto provider = std::make_unique<MeterProvider>(
      resource_attributes(config), meter,
      [client = std::move(*client), endpoint = config.endpoint](std::string body) {
        return client.send_bytes(endpoint, std::move(body));
      },
      std::chrono::seconds(interval));
  g_otlp = new MetricsExporterOtlp(config, std::move(provider), recorder, interval);
  // Runs under the lock, so installed() cannot hand out the exporter before its level is set.
  g_otlp->bridge().inner()->level()->store(metrics::Level::Info);
  ZLOG_INFO(kOtlpTarget, "always-on remote metrics initialized", logging::field("endpoint", config.endpoint),
            logging::field("interval_secs", interval));
}

// Null until an install has succeeded. The call waits while another thread is inside the locked
// part of install.
const MetricsExporterOtlp* installed() noexcept {
  std::lock_guard lock(g_otlp_mutex);
  return g_otlp;
}

}  // namespace zelto::metrics_exporters::otlp
