// Construction of the engine, its timed task and its shutdown.
#include "zql/engine/engine.h"

#include <chrono>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "configuration/store.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "runtime/select.h"
#include "runtime/time.h"
#include "utils/task_executor.h"
#include "zql/resolver/records/statement.h"
#include "zql_shared/collection_change_notifier.h"

namespace zelto::zql::engine {

namespace {

using ValueMap = types::Value::Object;

// The watches the timed task follows, each with what a change does.
struct Watches {
  runtime::watch::Receiver<std::uint64_t> history_size;
  runtime::watch::Receiver<ValueMap> history_qualifiers;
  runtime::watch::Receiver<std::uint64_t> statement_cache_size;
  runtime::watch::Receiver<ValueMap> default_directives;
  runtime::watch::Receiver<std::uint64_t> history_dump_limit;
  runtime::watch::Receiver<std::uint64_t> request_limit;
  runtime::watch::Receiver<std::uint64_t> request_wait_timeout;
  runtime::watch::Receiver<std::uint64_t> slow_request;
  runtime::watch::Receiver<std::uint64_t> request_timeout;
};

// What the timed task updates; it holds these on its own, so they outlive the engine's handles
// until the task ends.
struct TimedState {
  std::shared_ptr<caches::cache::RequestHistoryCache> history;
  std::shared_ptr<caches::statement::SharedStatementCache> statements;
  std::shared_ptr<RequestLimiter> limiter;
  std::shared_ptr<DefaultDirectives> directives;
  std::shared_ptr<std::atomic<std::uint64_t>> slow_request;
  std::shared_ptr<std::atomic<std::uint64_t>> request_timeout;
  std::shared_ptr<query_vitals::Vitals> vitals;
  bool dump_history = false;
};

// One event source of the timed task: completes true when its event happened, false when the
// source is gone for good (a watch whose sender was dropped).
using Source = std::function<runtime::Task<bool>()>;

template <class T>
Source watch_source(runtime::watch::Receiver<T>& rx) {
  return [&rx]() -> runtime::Task<bool> {
    auto changed = co_await rx.changed();
    co_return changed.has_value();
  };
}

// Waits on every source in `order` from `pos` on at once and returns each that completed, as
// (index, happened); a source that completed while losing the race keeps its event.
runtime::Task<std::vector<std::pair<std::size_t, bool>>> wait_any(std::vector<Source>& sources,
                                                                  const std::vector<std::size_t>& order,
                                                                  std::size_t pos) {
  const std::size_t index = order[pos];
  if (pos + 1 == order.size()) {
    auto one = sources[index]();
    const bool happened = co_await std::move(one);
    co_return std::vector<std::pair<std::size_t, bool>>{{index, happened}};
  }
  auto first = sources[index]();
  auto rest = wait_any(sources, order, pos + 1);
  auto selected = co_await runtime::select(std::move(first), std::move(rest));
  std::vector<std::pair<std::size_t, bool>> out;
  if (selected.first) out.emplace_back(index, *selected.first);
  if (selected.second) {
    for (auto& got : *selected.second) out.push_back(got);
  }
  co_return out;
}

// The value a parameter had when the timed task last applied it.
template <class T>
struct Followed {
  runtime::watch::Receiver<T>* rx;
  T applied;

  // The current value when it differs from the one applied last, which it then becomes.
  std::optional<T> take_change() {
    T now = *rx->borrow_and_update();
    if (now == applied) return std::nullopt;
    applied = now;
    return now;
  }
};

template <class T>
Followed<T> follow(runtime::watch::Receiver<T>& rx) {
  T now = *rx.borrow_and_update();
  return Followed<T>{&rx, std::move(now)};
}

runtime::Task<void> timed_task(TimedState state, Watches watches, runtime::watch::Receiver<bool> stop) {
  enum Event : std::size_t {
    kHistorySize,
    kQualifiers,
    kCacheSize,
    kDirectives,
    kDumpLimit,
    kLimit,
    kWaitTimeout,
    kSlow,
    kTimeout,
    kTick,
    kStop,
    kEvents
  };
  const auto period = std::chrono::seconds(Engine::kVitalsPeriodSeconds);
  // The first tick comes at once.
  runtime::Clock::time_point next_tick = runtime::Clock::now();
  std::vector<Source> sources(kEvents);
  sources[kHistorySize] = watch_source(watches.history_size);
  sources[kQualifiers] = watch_source(watches.history_qualifiers);
  sources[kCacheSize] = watch_source(watches.statement_cache_size);
  sources[kDirectives] = watch_source(watches.default_directives);
  sources[kDumpLimit] = watch_source(watches.history_dump_limit);
  sources[kLimit] = watch_source(watches.request_limit);
  sources[kWaitTimeout] = watch_source(watches.request_wait_timeout);
  sources[kSlow] = watch_source(watches.slow_request);
  sources[kTimeout] = watch_source(watches.request_timeout);
  sources[kTick] = [&next_tick]() -> runtime::Task<bool> {
    co_await runtime::sleep_until(next_tick);
    co_return true;
  };
  // A stop signal and a dropped stop sender both end the task.
  sources[kStop] = watch_source(stop);

  // The values construction read. A wake-up may carry several changes (a source that completed
  // inside a branch that lost the race is not reported), so every wake-up compares each
  // parameter with what was applied last rather than trusting the report.
  auto history_size = follow(watches.history_size);
  auto qualifiers = follow(watches.history_qualifiers);
  auto cache_size = follow(watches.statement_cache_size);
  auto directives = follow(watches.default_directives);
  auto dump_limit = follow(watches.history_dump_limit);
  auto limit = follow(watches.request_limit);
  auto wait_timeout = follow(watches.request_wait_timeout);
  auto slow = follow(watches.slow_request);
  auto timeout = follow(watches.request_timeout);

  std::vector<bool> alive(kEvents, true);
  std::minstd_rand random(std::random_device{}());
  for (;;) {
    // A random first branch each time, so that no source starves the others.
    std::vector<std::size_t> order;
    const std::size_t start = random() % kEvents;
    for (std::size_t i = 0; i < kEvents; ++i) {
      const std::size_t index = (start + i) % kEvents;
      if (alive[index]) order.push_back(index);
    }
    auto batch = co_await wait_any(sources, order, 0);
    for (const auto& [index, happened] : batch) {
      if (index == kStop) co_return;
      // The parameter store is gone: this watch will never change again.
      if (!happened) alive[index] = false;
    }
    if (*stop.borrow()) co_return;

    if (auto v = history_size.take_change()) co_await state.history->set_size(*v);
    if (auto v = qualifiers.take_change()) state.history->update_qualifiers(types::Value(*v));
    if (auto v = cache_size.take_change()) state.statements->set_size(*v);
    if (auto v = directives.take_change()) {
      state.directives->set(*v);
      // Plans were made under the old defaults.
      state.statements->bump_cache_counter();
    }
    if (auto v = dump_limit.take_change()) state.history->set_dump_limit(*v);
    if (auto v = limit.take_change()) state.limiter->set_limit(*v);
    if (auto v = wait_timeout.take_change()) state.limiter->set_wait_timeout(*v);
    if (auto v = slow.take_change()) state.slow_request->store(*v, std::memory_order_release);
    if (auto v = timeout.take_change()) state.request_timeout->store(*v, std::memory_order_release);

    if (!(runtime::Clock::now() < next_tick)) {
      next_tick += period;
      state.vitals->rotate();
      if (state.dump_history) {
        co_await state.history->log_new_content();
        co_await state.history->report_deletions();
      }
    }
  }
}

}  // namespace

Engine Engine::with_config(const configuration::ParameterStore& parameters, std::shared_ptr<SystemInfo> system_info,
                           std::string_view server_id) {
  // 1. The namespace of system information, when there is one.
  std::shared_ptr<SystemInfoSender> info_sender;
  if (system_info) {
    info_sender = system_info->register_namespace(kSystemInfoNamespace);
    if (!info_sender) zelto::panic("namespace not to be registered");
  }
  RequestHistory::SystemInfoSender history_sender;
  if (info_sender) {
    history_sender = [info_sender](std::string_view key, std::string text) {
      info_sender->send(key, types::Value::string(std::move(text)));
    };
  }

  // 2. History and statement-cache sizes, and the history's qualifiers.
  auto history_size = parameters.watch<std::uint64_t>("zql_request_history_size");
  auto history_qualifiers = parameters.watch<ValueMap>("zql_request_history_qualifiers");
  auto statement_cache_size = parameters.watch<std::uint64_t>("zql_statement_cache_size");
  const std::uint64_t history_size_now = *history_size.borrow_and_update();
  const ValueMap qualifiers_now = *history_qualifiers.borrow_and_update();
  const std::uint64_t cache_size_now = *statement_cache_size.borrow_and_update();

  Engine engine;
  // 3 to 6. The bookkeeping.
  engine.active_requests_ = std::make_shared<ActiveRequests>(32);
  const std::uint64_t threshold = server_id.empty() ? kPeerHistoryThresholdMs : kServerHistoryThresholdMs;
  engine.request_history_ = std::make_shared<RequestHistory>(std::move(history_sender), history_size_now, threshold);
  engine.vitals_ = std::make_shared<query_vitals::Vitals>();
  engine.statement_cache_ = std::make_shared<StatementCache>(cache_size_now);
  // 7.
  engine.request_history_->update_qualifiers(types::Value(qualifiers_now));

  // 8. Default directives.
  auto directives = parameters.watch<ValueMap>("zql_default_directives");
  engine.default_directives_ = std::make_shared<DefaultDirectives>(*directives.borrow_and_update());
  // 9. The dump limit starts at the history size; only changes are applied.
  auto dump_limit = parameters.watch<std::uint64_t>("zql_request_history_log_dump_limit");

  // 10. The limiter.
  auto limit = parameters.watch<std::uint64_t>("zql_concurrent_request_limit");
  auto wait_timeout = parameters.watch<std::uint64_t>("zql_concurrent_request_wait_timeout_ms");
  const std::uint64_t limit_now = *limit.borrow_and_update();
  engine.request_limiter_ = std::make_shared<RequestLimiter>(limit_now, *wait_timeout.borrow_and_update());

  // 11. Timing values.
  auto slow = parameters.watch<std::uint64_t>("zql_slow_request_warn_seconds");
  auto timeout = parameters.watch<std::uint64_t>("zql_request_timeout_seconds");
  engine.slow_request_ = std::make_shared<std::atomic<std::uint64_t>>(*slow.borrow_and_update());
  engine.request_timeout_ = std::make_shared<std::atomic<std::uint64_t>>(*timeout.borrow_and_update());
  engine.monitor_ = RequestMonitor<request::Request>::create();

  // 12. The stop channel.
  auto [stop_tx, stop_rx] = runtime::watch::channel<bool>(false);
  engine.stop_ = std::make_shared<StopCell>();
  engine.stop_->sender.emplace(std::move(stop_tx));
  engine.notifier_ = std::make_shared<NotifierCell>();

  // 13. The timed task.
  TimedState state{engine.request_history_, engine.statement_cache_, engine.request_limiter_,
                   engine.default_directives_, engine.slow_request_, engine.request_timeout_,
                   engine.vitals_, server_id.empty()};
  Watches watches{std::move(history_size), std::move(history_qualifiers), std::move(statement_cache_size),
                  std::move(directives),   std::move(dump_limit),         std::move(limit),
                  std::move(wait_timeout), std::move(slow),               std::move(timeout)};
  auto task = timed_task(std::move(state), std::move(watches), std::move(stop_rx));
  utils::TaskExecutor::current().spawn_unscoped(utils::TaskSpan::named(kTimedTaskName), std::move(task));

  // 14.
  if (limit_now != 0) {
    ZLOG_INFO(kEngineLogTarget, "ZQL engine initialised", logging::field("concurrent_request_limit", limit_now));
  } else {
    ZLOG_INFO(kEngineLogTarget, "ZQL engine initialised");
  }

  // 15.
  engine.server_id_ = std::make_shared<const std::string>(server_id);
  return engine;
}

Engine Engine::with_collection_change_notifier(Engine engine,
                                               std::shared_ptr<const zql_shared::CollectionChangeNotifier> notifier) {
  {
    std::lock_guard lock(engine.notifier_->mutex);
    engine.notifier_->notifier = std::move(notifier);
  }
  return engine;
}

std::shared_ptr<const zql_shared::CollectionChangeNotifier> Engine::collection_change_notifier() const {
  std::lock_guard lock(notifier_->mutex);
  return notifier_->notifier;
}

runtime::Task<shutdown::Residue> Engine::shutdown() const {
  std::optional<runtime::watch::Sender<bool>> sender;
  {
    std::lock_guard lock(stop_->mutex);
    if (stop_->sender) {
      sender.emplace(std::move(*stop_->sender));
      stop_->sender.reset();
    }
  }
  if (sender) sender->send_replace(true);
  co_return shutdown::Residue();
}


std::string_view query_type_name(const resolver::Statement& statement) noexcept {
  return resolver::statement_kind_name(statement);
}

}  // namespace zelto::zql::engine
