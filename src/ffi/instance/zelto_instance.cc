/*
 * Builds and tears down the instance record and turns core failures into the codes the host sees.
 * Zelto::create checks the server URL, builds the core on the caller's runtime, makes the callback
 * pools and the release queue, wires the transports and then moves it all into one shared record.
 * An error return before that move leaves the runtime with the caller. The destructor lets the
 * parts go in a fixed order, the runtime last.
 */
#include "ffi/instance/zelto_instance.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>
#include <utility>

#include "auth/identity_source.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "ffi/radio/ble_sim_platform.h"
#include "logging/log.h"
#include "logging/lume_peer.h"
#include "logging/panic.h"
#include "service_registry/service_registry.h"
#include "utils/kron.h"
#include "utils/task_executor.h"

namespace zelto::ffi {
namespace {

constexpr std::string_view kTarget = "zeltoffi::zelto";
// Where a panic report sends the user; a setting of this build.
constexpr std::string_view kSupportPage = "https://zelto.example/support";

// The schemes whose URLs may take the scheme "wss" (the URL rules refuse the change between a
// scheme of special meaning and one without, and from "file").
bool scheme_may_become_wss(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// create calls this before it builds the core, so a panic during that build already finds the hook
// in place.
void install_panic_hook() {
  logging::PanicConfig config;
  config.message = "To contact Zelto support, please visit " + std::string(kSupportPage);
  // The report and the lines before it reach the on-disk logs before the process ends.
  logging::init_panic(std::move(config), [] { logging::lume_peer::flush_rotating_file(); }, nullptr, true);
}

}  // namespace

std::expected<std::optional<std::string>, std::string> default_cloud_sync_url(const core::ZeltoConfig& config) {
  const auto* server = std::get_if<core::ZeltoConfigConnect::Server>(&config.connect.mode);
  if (server == nullptr) return std::optional<std::string>();
  const std::string& url = server->url;
  const auto colon = url.find(':');
  if (colon == std::string::npos || !scheme_may_become_wss(std::string_view(url).substr(0, colon))) {
    return std::unexpected("the server URL " + url + " cannot take the scheme wss");
  }
  // Only the scheme is replaced: for "https" the first colon is at index 5, and everything from
  // there on follows "wss". The later colon of a port is kept.
  return std::optional<std::string>("wss" + url.substr(colon));
}

types::TransportConfig default_transport_config(std::int32_t mode, const std::optional<std::string>& cloud_sync_url) {
  types::TransportConfig config;
  config.peer_to_peer.bluetooth_le.enabled = true;
  config.peer_to_peer.lan.enabled = true;
  config.peer_to_peer.awdl.enabled = true;
  // Only mode 1 matches: 0, 2 and -1 leave Wi-Fi Aware off and are not refused.
  config.peer_to_peer.wifi_aware.enabled = mode == kTransportConfigModeAllPeerToPeer;
  if (cloud_sync_url) config.connect.websocket_urls.insert(*cloud_sync_url);
  return config;
}

void setup_signal_handlers() {
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) != 0) {
    const int err = errno;
    ZLOG_ERROR(kTarget, "Failed to check for previously registered SIGPIPE handler",
               logging::field("errno", err));
    return;
  }
  // sa_handler and sa_sigaction may share storage, so sa_handler is compared only when SA_SIGINFO
  // is clear. A handler installed with that flag reaches the last log line and is kept.
  const bool siginfo = (current.sa_flags & SA_SIGINFO) != 0;
  if (!siginfo && current.sa_handler == SIG_DFL) {
    ZLOG_DEBUG(kTarget, "Ignoring SIGPIPE signal.");
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ignore.sa_flags = 0;
    if (sigaction(SIGPIPE, &ignore, nullptr) != 0) {
      const int err = errno;
      ZLOG_ERROR(kTarget, "Failed to ignore SIGPIPE signal.",
                 logging::field("error", std::error_code(err, std::generic_category()).message()));
    }
    return;
  }
  if (!siginfo && current.sa_handler == SIG_IGN) {
    ZLOG_DEBUG(kTarget, "SIGPIPE signal is already ignored; not ignoring SIGPIPE.");
    return;
  }
  ZLOG_INFO(kTarget, "An existing signal handler was detected for SIGPIPE; not ignoring SIGPIPE.");
}

void setup_signal_handlers_once() {
  static std::once_flag once;
  // Concurrent first callers wait for the one run. Later opens do not look at SIGPIPE again, so a
  // disposition the host sets after that stays.
  std::call_once(once, [] { setup_signal_handlers(); });
}

FfiError ffi_error_from_core_error(const core::Error& error) {
  // The branch is picked at compile time by the alternative's type. The last else takes whatever
  // is not named before it, so a new alternative of core::Error without an error.error_code fails
  // to compile there.
  return std::visit(
      [](const auto& e) -> FfiError {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, core::Error::Lock>) {
          if (e.error.template is<filelock::FileLockError::AlreadyLocked>()) {
            return FfiError::locked_working_directory(e.error.message());
          }
          const auto& io = std::get<filelock::FileLockError::Io>(e.error.get());
          return FfiError::io_operation_failed(io.code, io.message);
        } else if constexpr (std::is_same_v<E, core::Error::Io>) {
          return FfiError::io_operation_failed(e.code, e.message);
        } else if constexpr (std::is_same_v<E, core::Error::AuthClient>) {
          // Only a malformed app ID counts as a configuration error; an invalid URL, for example,
          // becomes the unknown error and its message is dropped.
          if (e.error.kind() == auth::AuthClientError::Kind::AppIdNotUuid) {
            return FfiError::validation_invalid_zelto_config(e.error.message());
          }
          return FfiError::unknown();
        } else if constexpr (std::is_same_v<E, core::Error::InvalidPersistenceDirectory>) {
          return FfiError::validation_invalid_zelto_config(e.reason);
        } else if constexpr (std::is_same_v<E, core::Error::Configuration>) {
          return FfiError::validation_invalid_zelto_config(e.error.to_string());
        } else if constexpr (std::is_same_v<E, core::Error::Store>) {
          return FfiError::store_database(e.error);
        } else {
          // The storage backend's message is the cause the record carries.
          switch (e.error.error_code) {
            case types::ZeltoErrorCode::InvalidPassphrase:
              return FfiError::encryption_passphrase_invalid(e.error.error);
            case types::ZeltoErrorCode::ExtraneousPassphraseGiven:
              return FfiError::encryption_extraneous_passphrase_given(e.error.error);
            case types::ZeltoErrorCode::PassphraseNotGiven:
              return FfiError::encryption_passphrase_not_given(e.error.error);
            default:
              // The whole error is passed, not just its text, so the status survives: "disk" with
              // EncryptionFailed is described as "disk with status code EncryptionFailed".
              return FfiError::internal(e.error);
          }
        }
      },
      error.get());
}

// Members are initialised in declaration order, and runtime_handle_ is declared before runtime_,
// so the handle is taken while `runtime` still owns the runtime. With the two declarations
// swapped, handle() would be called on a null pointer.
Zelto::Zelto(core::ZeltoCore core, std::shared_ptr<CbThreadPool> live_query_pool,
             std::shared_ptr<CbThreadPool> attachment_pool, ReleaseSender release_sender,
             std::unique_ptr<runtime::TaskRuntime> runtime)
    : core_(std::move(core)),
      live_query_pool_(std::move(live_query_pool)),
      attachment_pool_(std::move(attachment_pool)),
      release_sender_(std::move(release_sender)),
      runtime_handle_(runtime->handle()),
      runtime_(std::move(runtime)) {}

Zelto::~Zelto() {
  // Without these resets the members would go in reverse declaration order, the runtime first. The
  // pools are shared, so a reset here drops only this record's reference.
  core_.reset();
  live_query_pool_.reset();
  attachment_pool_.reset();
  release_sender_.reset();
  runtime_.reset();
}

runtime::Task<std::expected<std::shared_ptr<Zelto>, FfiError>> Zelto::create(
    std::unique_ptr<runtime::TaskRuntime>& runtime, core::ZeltoConfig config, std::string default_root_directory,
    std::int32_t transport_config_mode) {
  using Result = std::expected<std::shared_ptr<Zelto>, FfiError>;
  utils::TaskExecutor executor(runtime->handle());

  // A server URL that cannot take the scheme wss comes from the host's configuration, so it is
  // refused as an invalid one rather than ending the process.
  auto cloud_sync_url = default_cloud_sync_url(config);
  // The URL is worked out before `config` is moved into the core; the result is used again for the
  // transport configuration.
  if (!cloud_sync_url) co_return Result(std::unexpect, FfiError::validation_invalid_zelto_config(cloud_sync_url.error()));

  // OpenSSL sets its process-wide state up by itself; there is no provider to choose here.
  install_panic_hook();

  std::expected<core::ZeltoCore, core::Error> built =
      co_await core::ZeltoCore::create(executor, std::move(config), std::filesystem::path(default_root_directory));
  if (!built) co_return Result(std::unexpect, ffi_error_from_core_error(built.error()));
  core::ZeltoCore core = std::move(*built);

  auto parameters = core.registry().get<configuration::ParameterStore>();
  // Size 1 is a limit, not a running thread: a pool starts its first worker when a job is sent.
  // Only the live-query pool's size is tied to a system parameter here.
  auto live_query_pool = CbThreadPool::start("live query", 1);
  live_query_pool->set_num_threads_to_follow_system_parameter(*parameters, "store_observers_num_threads", executor);
  auto attachment_pool = CbThreadPool::start("attachment", 1);

  ReleaseSender release_sender = start_release_worker();

  // A test setting may put the instance's Bluetooth LE transport on the simulated radio; a value
  // that does not read leaves the radio off, as a platform without one.
  std::shared_ptr<SimRadioPlatform> sim_radio;
  auto selection = sim_radio_selection_from_environment();
  if (!selection) {
    ZLOG_ERROR(kTarget, "the simulated Bluetooth LE radio stays off", logging::field("error", selection.error()));
  } else if (*selection) {
    sim_radio = std::make_shared<SimRadioPlatform>(std::move(**selection));
    // This has to come before wire_transport_sync, so that the platform is in place when the
    // transports are wired.
    core.use_platform(sim_radio);
  }

  types::TransportConfig transport_config = default_transport_config(transport_config_mode, *cloud_sync_url);
  co_await core.wire_transport_sync(std::move(transport_config));
  // A refused open returns before this point and leaves the process's SIGPIPE disposition alone.
  setup_signal_handlers_once();

  // The private constructor rules out std::make_shared. This step empties the caller's `runtime`,
  // so it comes after the last co_await and the last error return.
  std::shared_ptr<Zelto> zelto(new Zelto(std::move(core), std::move(live_query_pool), std::move(attachment_pool),
                                         std::move(release_sender), std::move(runtime)));
  // The radio is attached only now because no shared record existed when the platform was given to
  // the core.
  if (sim_radio) sim_radio->attach(zelto);
  co_return Result(std::move(zelto));
}

}  // namespace zelto::ffi
