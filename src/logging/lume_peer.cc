/*
 * Builds one log subscriber for the process and lets the host change its level, switch, hook and
 * outputs while threads are logging. An event goes from Subscriber::offer to the host layers, the
 * configuration layers, both or neither, each set behind its own gate, and RotatingForwarder
 * carries the configuration layers' lines to whatever output the rotating slot holds at that
 * moment. Simple settings are atomics, while descriptors, senders and outputs sit in leaked
 * objects, each with its own mutex. init_once runs install, which buffers events while it builds
 * the subscriber and replays them once the new sinks are in place.
 */
#include "logging/lume_peer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "logging/panic.h"
#include "logging/pre_tracing.h"
#include "logging/text.h"
#include "logging/trace_export.h"
#include "text_utils/utf8.h"

namespace zelto::logging::lume_peer {

namespace {

constexpr std::string_view kTarget = "zelto_logging::logs::lume_peer";
// Dependencies' targets that would flood the host with their own chatter.
constexpr std::array<std::string_view, 3> kSilencedTargets = {"fs_notify", "dns_sd", "dbus"};

// Kept beside the host filter rather than read out of it: install() builds the first filter from
// this value, and Subscriber::max_level() falls back to it without taking the filter's lock.
std::atomic<std::uint8_t> g_min_level{static_cast<std::uint8_t>(Level::Info)};
std::atomic<bool> g_enabled{true};
std::atomic<bool> g_emoji{false};
std::atomic<bool> g_always_debug{true};
std::atomic<bool> g_initialised{false};
std::atomic<EventHook> g_hook{nullptr};
// Mirrors whether the rotating slot holds an output, for the per-event interest check.
std::atomic<bool> g_rotating_installed{false};

// Process-wide state below is never destroyed: threads log until the process ends.
template <class T>
T& leaked() {
  // One object exists per type T, so each piece of state needs a struct of its own; two states
  // sharing a type would share the object. The static local makes the first use from several
  // threads construct it once.
  static T* value = new T;
  return *value;
}

// Publishing takes the mutex shared and swapping the sender takes it exclusively, so a swap waits
// for the publications that are under way.
struct InfoState {
  std::shared_mutex mutex;
  std::shared_ptr<InfoSender> sender;
};

// The host branch's filter, replaceable while other threads query it. passes_up_to_ repeats the
// most verbose level the filter can pass, so that lines beyond it are refused without touching the
// mutex.
class ReloadableFilter {
 public:
  explicit ReloadableFilter(EnvFilter filter) : filter_(std::move(filter)), passes_up_to_(up_to(filter_)) {}
  bool enabled(Level level, std::string_view target) const noexcept {
    // The host's DEBUG lines, refused by its level, cost no lock.
    if (static_cast<std::uint8_t>(level) > passes_up_to_.load(std::memory_order_acquire)) return false;
    // The bound alone does not decide: a target switched off, or held to a lower level, is found
    // only by asking the filter itself.
    std::shared_lock lock(mutex_);
    return filter_.enabled(level, target);
  }
  void replace(EnvFilter filter) {
    std::unique_lock lock(mutex_);
    filter_ = std::move(filter);
    // The bound is updated while the exclusive lock is still held, so two concurrent replacements
    // cannot leave one caller's filter paired with the other's bound.
    passes_up_to_.store(up_to(filter_), std::memory_order_release);
  }

 private:
  // Larger numbers are more verbose here, so the filter's maximum level is the last one enabled()
  // has to look up. A filter that enables no level gives 0.
  static std::uint8_t up_to(const EnvFilter& filter) noexcept {
    const auto most = filter.max_level();
    return most ? static_cast<std::uint8_t>(*most) : 0;
  }

  mutable std::shared_mutex mutex_;
  EnvFilter filter_;
  std::atomic<std::uint8_t> passes_up_to_;
};

// Holds a weak reference, so the slot does not keep the filter alive: once the subscriber that
// owns it is gone, set_level_filter can tell and answers FilterGone.
struct FilterSlot {
  std::mutex mutex;
  // Empty until the subscriber is built, and while a change holds the handle.
  std::optional<std::weak_ptr<ReloadableFilter>> handle;
};

// The mutex covers the descriptor and the writes to it. fd is -1 while no file is open.
struct PlainFile {
  std::mutex mutex;
  int fd = -1;
};

struct RotatingSlot {
  std::mutex mutex;
  std::shared_ptr<RotatingOutput> output;
};

using detail::write_all;

// The host branch's line: standard error, then the plain log file, one line at a time.
class HostOutput final : public Sink {
 public:
  void on_event(const Event& event) override {
    std::string line = logging::format_line(event);
    auto& file = leaked<PlainFile>();
    // set_log_file takes the same mutex, so the descriptor cannot be closed, and its number reused
    // for another file, in the middle of a line. Formatting is done before the lock to keep the
    // locked part short.
    std::lock_guard lock(file.mutex);
    write_all(STDERR_FILENO, line);
    if (file.fd >= 0) write_all(file.fd, line);
  }
};

class CallbackLayer final : public Sink {
 public:
  void on_event(const Event& event) override {
    // The pointer is loaded once into a local, so a concurrent set_callback(nullptr) cannot turn
    // it null between the test and the call. Such a removal does not wait for a call already
    // running on another thread.
    if (EventHook hook = g_hook.load(std::memory_order_acquire)) hook(event);
  }
};

// Turns ERROR events into the map that InfoSender publishes. It is a host layer, so a disabled
// host or a target the host filter refuses publishes nothing.
class ErrorWatcher final : public Sink {
 public:
  void on_event(const Event& event) override {
    if (event.level != Level::Error) return;
    auto& info = leaked<InfoState>();
    // The sender is called under this shared lock, so deregister_info_sender returns only after a
    // publication in progress has ended. For the same reason a sender must not register or
    // deregister from inside its publish methods.
    std::shared_lock lock(info.mutex);
    if (!info.sender) return;
    std::map<std::string, std::string> fields;
    if (!event.message.empty()) fields.emplace("message", std::string(event.message));
    // A later field replaces an earlier one of the same name, and a field called "message"
    // replaces the event's own message. An event with an empty message and no such field has no
    // "message" key at all.
    for (const auto& f : event.fields) fields.insert_or_assign(f.name, format_value(f.value));
    info.sender->publish_recent_errors(fields);
  }
};

// The configuration branch writes here; the on-disk set-up decides where that is.
class RotatingForwarder final : public tracing_config::LineOutput {
 public:
  // No line is formatted while no rotating output is installed.
  bool wants(std::string_view target) const override {
    // The rotating files' own diagnostics would otherwise feed back into the files.
    // The flag, not the slot: the slot's lock is taken once a line, where the line is handed on.
    return !target.starts_with("zelto_rotating_file") && g_rotating_installed.load(std::memory_order_acquire);
  }
  void write_line(std::string_view target, std::string line) override {
    if (target.starts_with("zelto_rotating_file")) return;
    // The output may have been removed since wants() said yes, so the slot is read again and the
    // line is dropped when it is empty. The shared_ptr copy keeps the output alive during the
    // write even if another thread replaces it.
    if (auto output = rotating_output()) output->write_line(target, std::move(line));
  }
  void pass_line(std::string_view target, std::string& line) override {
    auto output = target.starts_with("zelto_rotating_file") ? nullptr : rotating_output();
    if (output) {
      output->pass_line(target, line);
    } else {
      // The string belongs to the caller here, so dropping the line means emptying it, where
      // write_line simply lets its own copy go.
      line.clear();
    }
  }
  // Every line was of a target that wants() kept, which left out the files' own.
  void pass_lines(std::vector<std::string>& lines) override {
    if (auto output = rotating_output()) {
      output->pass_lines(lines);
    } else {
      lines.clear();
    }
  }
};

// The sink that splits each event between the two branches. Its members are const, so the settings
// that change at run time are reached through the atomics and the shared ReloadableFilter.
class Subscriber final : public Sink {
 public:
  // Initialisers run in the order the members are declared. exports_spans_ inspects the
  // config_layers parameter and so must come before the move into config_layers_, while
  // observes_spans_ inspects the member and must come after it.
  Subscriber(bool always_debug, std::shared_ptr<ReloadableFilter> host_filter, SinkList host_layers,
             SinkList config_layers, std::optional<EnvFilter> config_filter)
      : always_debug_(always_debug),
        exports_spans_(std::any_of(config_layers.begin(), config_layers.end(),
                                   [](const auto& l) { return dynamic_cast<trace_export::SpanExporter*>(l.get()); })),
        host_filter_(std::move(host_filter)),
        debug_filter_(level_filter(Level::Debug)),
        host_layers_(std::move(host_layers)),
        config_layers_(std::move(config_layers)),
        config_filter_(std::move(config_filter)),
        observes_spans_(std::any_of(config_layers_.begin(), config_layers_.end(),
                                    [](const auto& l) { return l && l->observes_spans(); })) {}

  // DEBUG call sites cost nothing until some output records them.
  Level max_level() const noexcept override {
    // The answer changes when a rotating output is installed or removed, which is why
    // set_rotating_output calls rebuild_interest. With neither an output nor span export, the
    // host's level is the bound.
    if (always_debug_ && (exports_spans_ || g_rotating_installed.load(std::memory_order_acquire))) {
      return kStaticMaxLevel;
    }
    return static_cast<Level>(g_min_level.load(std::memory_order_acquire));
  }
  bool enabled(Level level, std::string_view target) const noexcept override {
    return host_passes(level, target) || config_passes(level, target);
  }
  void on_event(const Event& event) override { offer(event); }
  // Each branch's gate is read once a line: the host's filter sits behind a lock, and the
  // configuration branch follows it unless it keeps DEBUG whatever the host chose.
  void offer(const Event& event) override {
    const bool host = host_passes(event.level, event.target);
    // With the host at INFO and always_debug_ set, a DEBUG line from zelto_core gives host false
    // and config true, so the configuration layers alone get it. A DEBUG line from dbus fails both
    // filters. With always_debug_ unset, config starts from host, so g_enabled and the host's
    // level apply to the disk as well.
    const bool config = (always_debug_ ? debug_filter_.enabled(event.level, event.target) : host) &&
                        config_filter_passes(event.level, event.target);
    if (host) {
      for (const auto& layer : host_layers_) guarded([&] { layer->on_event(event); });
    }
    if (config) {
      for (const auto& layer : config_layers_) guarded([&] { layer->on_event(event); });
    }
  }
  const SinkList& config_layers() const noexcept { return config_layers_; }
  // Span hooks reach the configuration branch only.
  bool observes_spans() const noexcept override { return observes_spans_; }
  void on_span_new(const SpanRecord& s) override { each_config([&](Sink& l) { l.on_span_new(s); }); }
  void on_span_enter(const SpanRecord& s) override { each_config([&](Sink& l) { l.on_span_enter(s); }); }
  void on_span_exit(const SpanRecord& s) override { each_config([&](Sink& l) { l.on_span_exit(s); }); }
  void on_span_close(const SpanRecord& s) override { each_config([&](Sink& l) { l.on_span_close(s); }); }
  void on_follows_from(const SpanRecord& s, const SpanRecord& c) override {
    each_config([&](Sink& l) { l.on_follows_from(s, c); });
  }
  void on_span_record(const SpanRecord& s, const Field& f) override {
    each_config([&](Sink& l) { l.on_span_record(s, f); });
  }

 private:
  template <class Fn>
  static void guarded(Fn&& fn) noexcept {
    // Keeps an exception out of the code that logged, and lets the loop go on to the next layer.
    try {
      fn();
    } catch (...) {
      // One layer's failure loses that layer's record only.
    }
  }
  template <class Fn>
  void each_config(Fn&& fn) {
    for (const auto& layer : config_layers_) guarded([&] { fn(*layer); });
  }

  bool host_passes(Level level, std::string_view target) const noexcept {
    return g_enabled.load(std::memory_order_acquire) && host_filter_->enabled(level, target);
  }
  // Repeats the gate that offer() works out inline, for callers that only ask. The two have to
  // stay in step, or call sites would be judged by a different rule than the events they send.
  bool config_passes(Level level, std::string_view target) const noexcept {
    bool gate = always_debug_ ? debug_filter_.enabled(level, target) : host_passes(level, target);
    return gate && config_filter_passes(level, target);
  }
  bool config_filter_passes(Level level, std::string_view target) const noexcept {
    return !config_filter_ || config_filter_->enabled(level, target);
  }

  const bool always_debug_;
  // Spans are exported: DEBUG spans are wanted even while no rotating output is installed.
  const bool exports_spans_;
  const std::shared_ptr<ReloadableFilter> host_filter_;
  // Fixed at DEBUG with the silenced targets off, so these targets stay out of the configuration
  // branch whatever level the host picks.
  const EnvFilter debug_filter_;
  const SinkList host_layers_;
  const SinkList config_layers_;
  const std::optional<EnvFilter> config_filter_;
  const bool observes_spans_;
};

// Unset, not valid UTF-8, empty and "0" all keep the feature on. The comparison is on text, not on
// a number, so "00" switches it off just as "1" does.
bool always_debug_from_env() {
  const char* value = std::getenv("ZELTO_DISABLE_ALWAYS_DEBUG_ON_DISK_LOGS");
  if (value == nullptr || !text_utils::is_utf8(value)) return true;
  std::string_view text = value;
  return text.empty() || text == "0";
}

void publish_level(Level level) {
  auto& info = leaked<InfoState>();
  std::shared_lock lock(info.mutex);
  if (info.sender) info.sender->publish_minimum_level(level_name(level));
}

void open_log_file_from_env() {
  const char* path = std::getenv("ZELTO_LOG_FILE");
  // A file the host opened before init_once wins over the environment variable.
  if (path == nullptr || has_log_file()) return;
  if (auto opened = set_log_file(std::string_view(path)); !opened) {
    ZLOG_ERROR(kTarget, opened.error().message());
  }
}

// The default environment is read only when the configuration branch stands on its own; otherwise
// a default-constructed configuration is used and remote tracing is switched off. The panic
// settings apply in both cases.
tracing_config::TracingConfig configuration(bool always_debug) {
  tracing_config::TracingConfig config;
  if (always_debug) config = tracing_config::TracingConfig::from_default_env();
  config.panic.message = std::string(kPanicSupportLine);
  config.panic_flush = [] { flush_rotating_file(); };
  config.panic_abort = true;
  config.with_directives("trace");
  if (!always_debug) config.disable_remote_tracing();
  return config;
}

// Runs once, from init_once. The order is to build with events buffered, swap the sinks, register
// the span exporter, and then replay the buffer.
void install(bool always_debug) {
  std::shared_ptr<Subscriber> subscriber;
  {
    // Lives until the end of this block, so what the set-up logs is held back until there is a
    // subscriber to take it. That includes a failure to open the file named by ZELTO_LOG_FILE.
    pre_tracing::ScopedPreTracing buffered;
    Span init_span(Level::Info, "init_logging");
    auto entered = init_span.enter();
    auto config = configuration(always_debug);
    if (!always_debug) ZLOG_INFO(kTarget, "always-DEBUG-level on-disk logs feature is disabled");
    open_log_file_from_env();

    // A level set before init_once takes effect here, since set_max_log_level could only store it
    // at that time.
    auto host_filter = std::make_shared<ReloadableFilter>(level_filter(get_max_log_level()));
    {
      auto& slot = leaked<FilterSlot>();
      std::lock_guard lock(slot.mutex);
      slot.handle = std::weak_ptr<ReloadableFilter>(host_filter);
    }
    SinkList host_layers{std::make_shared<HostOutput>(), std::make_shared<CallbackLayer>(),
                         std::make_shared<ErrorWatcher>()};
    auto layers = tracing_config::build_tracing_layers_inner(config, "zelto", std::make_shared<RotatingForwarder>());
    if (!layers && layers.error().kind == tracing_config::Error::Kind::OpenTelemetryExporter) {
      // The endpoint comes from the environment: one the exporter cannot use turns span export off
      // rather than ending the process.
      ZLOG_WARN(kTarget, "OpenTelemetry span export disabled: its exporter cannot be built",
                field("error", layers.error().debug()));
      config.disable_remote_tracing();
      layers = tracing_config::build_tracing_layers_inner(config, "zelto", std::make_shared<RotatingForwarder>());
    }
    // By now a failure of the span exporter has had its second attempt without remote tracing, so
    // what ends the process is another kind of error or a failed retry.
    if (!layers) panic(fmt::format("should successfully initialize tracing: {}", layers.error().debug()));
    std::optional<EnvFilter> config_filter;
    if (layers->filter) config_filter = layers->filter->filter();
    subscriber = std::make_shared<Subscriber>(always_debug, std::move(host_filter), std::move(host_layers),
                                              std::move(layers->layers), std::move(config_filter));
  }
  // The library's subscriber takes the place of the standard-error sink installed at load;
  // sinks someone else installed stay. Installing therefore cannot find "a subscriber already
  // there" and cannot fail, so there is no not-re-initialised road. Nor is there an older logging
  // API whose records would need bridging in: every component logs through `log.h`.
  SinkList next{subscriber};
  // HostOutput already writes to standard error, so keeping the StderrSink as well would print
  // host lines twice. The subscriber comes first and the kept sinks follow in their old order.
  for (auto& sink : sinks()) {
    if (sink && dynamic_cast<StderrSink*>(sink.get()) == nullptr) next.push_back(sink);
  }
  set_sinks(std::move(next));
  // The export layer gives the spans their contexts; code that carries a trace to a peer asks it.
  for (const auto& layer : subscriber->config_layers()) {
    if (auto spans = std::dynamic_pointer_cast<trace_export::SpanExporter>(layer)) trace_export::set_span_exporter(spans);
  }
  // Has to come after set_sinks, because the replayed events go to the sinks installed at that
  // moment.
  pre_tracing::dump_pre_tracing();
  Span post(Level::Info, "post_init_logging");
  auto entered = post.enter();
  ZLOG_INFO(kTarget, always_debug ? "successfully initialized logging"
                                  : "successfully initialized logging without always-DEBUG-level on-disk logs feature");
}

}  // namespace

// ------------------------------------------------------------------------------- host outputs

void set_callback(EventHook hook) noexcept { g_hook.store(hook, std::memory_order_release); }

std::string SetLogFileError::message() const {
  return fmt::format("Failed to open `{}` for writing: {}", path, std::strerror(error));
}

std::expected<void, SetLogFileError> set_log_file(std::optional<std::string_view> path) {
  auto& file = leaked<PlainFile>();
  std::lock_guard lock(file.mutex);
  // The old file is closed before the new one is tried, so a failed open leaves no plain log file
  // at all instead of the previous one.
  if (file.fd >= 0) {
    ::close(file.fd);
    file.fd = -1;
  }
  if (!path) return {};
  std::string p(*path);
  // O_APPEND keeps what the file already holds, and O_CLOEXEC keeps the descriptor out of programs
  // the process executes. The mode counts only when the file is created; an existing file keeps
  // its permissions.
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(SetLogFileError{std::move(p), errno});
  file.fd = fd;
  return {};
}

bool has_log_file() {
  auto& file = leaked<PlainFile>();
  std::lock_guard lock(file.mutex);
  return file.fd >= 0;
}

// ------------------------------------------------------------------------- on-disk log seam

std::shared_ptr<RotatingOutput> set_rotating_output(std::shared_ptr<RotatingOutput> output) {
  std::shared_ptr<RotatingOutput> previous;
  {
    auto& slot = leaked<RotatingSlot>();
    std::lock_guard lock(slot.mutex);
    // Flag and slot change under one lock, so concurrent callers cannot leave the flag saying one
    // thing and the slot another.
    g_rotating_installed.store(output != nullptr, std::memory_order_release);
    previous = std::exchange(slot.output, std::move(output));
  }
  // Whether DEBUG call sites are worth evaluating depends on there being an output.
  rebuild_interest();
  return previous;
}

std::shared_ptr<RotatingOutput> rotating_output() {
  auto& slot = leaked<RotatingSlot>();
  std::lock_guard lock(slot.mutex);
  return slot.output;
}

void flush_rotating_file() {
  // Works on a copy of the pointer, so the slot's lock is not held during the flush.
  if (auto output = rotating_output()) output->flush();
}

namespace {
struct ExportSlot {
  std::mutex mutex;
  OnDiskLogExport exporter;
};
}  // namespace

void set_on_disk_log_export(OnDiskLogExport exporter) {
  auto& slot = leaked<ExportSlot>();
  std::lock_guard lock(slot.mutex);
  slot.exporter = std::move(exporter);
}

std::expected<std::uint64_t, ExportFailure> export_on_disk_logs(const std::string& path) {
  OnDiskLogExport exporter;
  {
    auto& slot = leaked<ExportSlot>();
    std::lock_guard lock(slot.mutex);
    // The function is copied out and called without the lock, so a long export does not hold up
    // set_on_disk_log_export.
    exporter = slot.exporter;
  }
  if (!exporter) return std::unexpected(ExportFailure{{}, "on-disk logging is not set up"});
  return exporter(path);
}

// ------------------------------------------------------------------------ system information

void register_info_sender(std::shared_ptr<InfoSender> sender) {
  if (!sender) return;
  // The two current values go out before the sender is stored, so they precede any error that
  // ErrorWatcher hands it.
  sender->publish_enabled(get_enabled());
  sender->publish_minimum_level(level_name(get_max_log_level()));
  std::shared_ptr<InfoSender> previous;
  auto& info = leaked<InfoState>();
  std::unique_lock lock(info.mutex);
  previous = std::exchange(info.sender, std::move(sender));
  // The replaced sender is released after the unlock, so its destructor does not run under the
  // mutex.
  lock.unlock();
}

void deregister_info_sender(const InfoSender* own) {
  std::shared_ptr<InfoSender> previous;
  auto& info = leaked<InfoState>();
  std::unique_lock lock(info.mutex);
  // A null own can only match an empty slot, in which case nothing changes.
  if (info.sender.get() == own) previous = std::move(info.sender);
  lock.unlock();
}

// ------------------------------------------------------------------------------- set-up

void init_once() {
  static std::once_flag once;
  // If install throws, call_once leaves the flag unset and the next caller tries again.
  // g_initialised is set last, so initialised() stays false while the subscriber is being built.
  std::call_once(once, [] {
    bool always_debug = always_debug_from_env();
    g_always_debug.store(always_debug, std::memory_order_release);
    install(always_debug);
    g_initialised.store(true, std::memory_order_release);
  });
}

bool initialised() noexcept { return g_initialised.load(std::memory_order_acquire); }
bool always_debug_on_disk() noexcept { return g_always_debug.load(std::memory_order_acquire); }

bool get_enabled() noexcept { return g_enabled.load(std::memory_order_acquire); }

void set_enabled(bool enabled) {
  g_enabled.store(enabled, std::memory_order_release);
  auto& info = leaked<InfoState>();
  std::shared_lock lock(info.mutex);
  if (info.sender) info.sender->publish_enabled(enabled);
}

bool get_emoji_headings_enabled() noexcept { return g_emoji.load(std::memory_order_acquire); }
void set_emoji_headings_enabled(bool enabled) noexcept { g_emoji.store(enabled, std::memory_order_release); }

Level get_max_log_level() noexcept { return static_cast<Level>(g_min_level.load(std::memory_order_acquire)); }

EnvFilter level_filter(Level level) {
  auto filter = EnvFilter::parse(level_name(level));
  if (!filter) panic("a bare level string is always a valid filter directive");
  // For Level::Info the result is the INFO directive plus fs_notify=off, dns_sd=off and dbus=off.
  // Because set_max_log_level builds its filters here, raising the level does not bring those
  // targets back.
  for (std::string_view target : kSilencedTargets) {
    auto off = EnvFilter::parse_directive(fmt::format("{}=off", target));
    if (!off) panic("a target name with =off is always a valid filter directive");
    filter->add_directive(std::move(*off));
  }
  return std::move(*filter);
}

SetLevelFilterResult set_level_filter(EnvFilter filter) {
  auto& slot = leaked<FilterSlot>();
  std::optional<std::weak_ptr<ReloadableFilter>> handle;
  {
    std::lock_guard lock(slot.mutex);
    handle = std::exchange(slot.handle, std::nullopt);
  }
  if (!handle) return SetLevelFilterResult::NotInitialised;
  SetLevelFilterResult result = SetLevelFilterResult::FilterGone;
  // lock() yields null once the subscriber that owned the filter has been destroyed. While it
  // succeeds, the local pointer keeps the filter alive during the replacement.
  if (auto live = handle->lock()) {
    live->replace(std::move(filter));
    result = SetLevelFilterResult::Done;
  }
  {
    std::lock_guard lock(slot.mutex);
    // The handle is put back even when the filter is gone, so later calls report FilterGone again
    // rather than NotInitialised.
    slot.handle = std::move(handle);
  }
  rebuild_interest();
  return result;
}

std::expected<void, ReloadError> set_max_log_level(Level level) {
  // NotInitialised counts as success: the level is stored below and install() picks it up. The
  // filter goes first so that FilterGone returns with the stored level untouched.
  if (set_level_filter(level_filter(level)) == SetLevelFilterResult::FilterGone) {
    return std::unexpected(ReloadError::FilterGone);
  }
  g_min_level.store(static_cast<std::uint8_t>(level), std::memory_order_release);
  // The rebuild inside set_level_filter ran while g_min_level still held the old level, and before
  // set-up it did not run at all. max_level() reads g_min_level, so interest is worked out again
  // after the store.
  rebuild_interest();
  publish_level(level);
  return {};
}

}  // namespace zelto::logging::lume_peer
