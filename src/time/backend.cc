#include "time/backend.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "logging/panic.h"
#include "runtime/time.h"
#include "time/delay_queue.h"
#include "time/platform_timer.h"

namespace zelto::time {
namespace {

// What a reader of the slot needs, in a thread-local that is constant initialised and has no
// destructor, so that reading it (every `Instant::now`) costs one thread-local access and no
// initialisation guard: the slot's clock, borrowed from the slot that owns it, and whether the slot
// is gone.
struct SlotView {
  TimeControl* control = nullptr;
  bool gone = false;
};

constinit thread_local SlotView t_view;

struct Slot {
  std::shared_ptr<TimeControl> control;
  // Before `control` is released, so that its clock's teardown already finds the slot gone.
  ~Slot() { t_view = SlotView{nullptr, true}; }
};

thread_local Slot t_slot;

const SlotView& view() {
  // Reached during thread exit, after the slot was destroyed: a broken
  // invariant, since the thread can no longer tell which clock it is on.
  if (t_view.gone) {
    zelto::panic("time control slot used after thread-local teardown");
  }
  return t_view;
}

bool heap_less(const TimeControl::Trigger& a, const TimeControl::Trigger& b) {
  // std heap functions build a max-heap; invert for earliest-first.
  return a.at > b.at;
}

}  // namespace

std::shared_ptr<TimeControl> current_control() {
  if (view().control == nullptr) return nullptr;
  return t_slot.control;
}
bool is_time_controlled() { return view().control != nullptr; }
void set_current_control(std::shared_ptr<TimeControl> control) {
  (void)view();
  TimeControl* const raw = control.get();
  // The clock it replaces is released last, when the view already names the new one.
  auto replaced = std::exchange(t_slot.control, std::move(control));
  t_view.control = raw;
}

// ---------------------------------------------------------------- Delay

Delay::Delay(PlatformForm f) : form_(std::move(f)) {}
Delay::Delay(Delay&&) noexcept = default;
Delay& Delay::operator=(Delay&&) noexcept = default;
Delay::~Delay() = default;

Delay Delay::new_mock(const std::shared_ptr<TimeControl>& control, Instant deadline) {
  // The current instant comes from the thread's slot, not from `control`.
  if (Instant::now() < deadline) return control->register_trigger_time(deadline);
  return Delay(ReadyForm{});
}

runtime::Task<Delay::Result> Delay::wait() {
  if (auto* r = std::get_if<RuntimeForm>(&form_)) {
    co_await runtime::sleep_until(r->deadline);
    co_return FrozenTimeControlGuard{};
  }
  if (std::holds_alternative<ReadyForm>(form_)) co_return FrozenTimeControlGuard{};
  if (auto* p = std::get_if<PlatformForm>(&form_)) {
    co_await p->timer->wait();
    co_return FrozenTimeControlGuard{};
  }
  auto& v = std::get<VirtualForm>(form_);
  auto woke = co_await v.wake.recv();
  if (!woke) co_return std::unexpected(Cancelled{});
  auto release = std::move(v.release);
  v.release.reset();
  if (!release) co_return FrozenTimeControlGuard{};
  co_return FrozenTimeControlGuard(std::move(*release));
}

std::chrono::steady_clock::time_point deadline_after(Duration d) {
  auto now = std::chrono::steady_clock::now();
  auto room = std::chrono::steady_clock::time_point::max() - now;
  return d >= room ? std::chrono::steady_clock::time_point::max()
                   : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::max(d, Duration::zero()));
}

Delay delay_for(Duration d) {
  if (auto control = current_control()) return Delay::new_mock(control, control->now() + d);
  return Delay(Delay::RuntimeForm{deadline_after(d)});
}

Delay delay_until(Instant t) {
  if (auto control = current_control()) return Delay::new_mock(control, t);
  return Delay(Delay::RuntimeForm{t.to_time_point()});
}

std::expected<Delay, std::error_code> delay_for_with_suspension(Duration d) {
  if (current_control()) return delay_for(d);
  auto timer = MonotonicTimeTimer::create(d);
  if (!timer) return std::unexpected(timer.error());
  return Delay(Delay::PlatformForm{std::make_unique<PlatformTimer>(std::move(*timer), d)});
}

// ---------------------------------------------------------------- Interval

Interval interval(Duration period) {
  if (auto control = current_control()) {
    auto n = control->now();
    auto first = control->register_trigger_time(n);
    // register_trigger_time always yields the virtual form.
    auto& vf = std::get<Delay::VirtualForm>(first.form_);
    return Interval(period, Interval::VirtualForm{std::move(vf.wake), std::move(vf.release), n, control});
  }
  return Interval(period, Interval::RealForm{std::chrono::steady_clock::now()});
}

runtime::Task<std::optional<FrozenTimeControlGuard>> Interval::tick() {
  if (auto* r = std::get_if<RealForm>(&form_)) {
    auto due = r->next;
    co_await runtime::sleep_until(due);
    r->next = due + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period_);
    co_return FrozenTimeControlGuard{};
  }
  auto& v = std::get<VirtualForm>(form_);
  auto woke = co_await v.wake.recv();
  if (!woke) co_return std::nullopt;
  v.tick = v.tick + period_;
  auto next = v.control->register_trigger_time(v.tick);
  auto& nf = std::get<Delay::VirtualForm>(next.form_);
  auto previous = std::move(v.release);
  v.wake = std::move(nf.wake);
  v.release = std::move(nf.release);
  if (!previous) co_return FrozenTimeControlGuard{};
  co_return FrozenTimeControlGuard(std::move(*previous));
}

// ---------------------------------------------------------------- TimeControl

std::shared_ptr<TimeControl> TimeControl::create(Instant start) {
  return std::shared_ptr<TimeControl>(new TimeControl(start));
}

Instant TimeControl::now() const {
  std::shared_lock lk(mu_);
  return current_;
}

Duration TimeControl::elapsed() const {
  std::shared_lock lk(mu_);
  return current_.duration_since(start_);
}

Delay TimeControl::register_trigger_time(Instant t) {
  auto [wake_tx, wake_rx] = runtime::oneshot::channel<Unit>();
  auto [release_tx, release_rx] = runtime::oneshot::channel<Unit>();
  {
    std::unique_lock lk(mu_);
    heap_.push_back(Trigger{std::move(wake_tx), std::move(release_rx), t});
    std::push_heap(heap_.begin(), heap_.end(), heap_less);
  }
  return Delay(Delay::VirtualForm{std::move(wake_rx), std::move(release_tx)});
}

bool TimeControl::set_now(Instant t) {
  std::unique_lock lk(mu_);
  if (t < current_) return false;
  current_ = t;
  return true;
}

std::optional<TimeControl::Trigger> TimeControl::pop_due(Instant t) {
  std::unique_lock lk(mu_);
  if (heap_.empty() || heap_.front().at > t) return std::nullopt;
  std::pop_heap(heap_.begin(), heap_.end(), heap_less);
  auto trigger = std::move(heap_.back());
  heap_.pop_back();
  return trigger;
}

std::optional<Instant> TimeControl::next_trigger_at() const {
  std::shared_lock lk(mu_);
  if (heap_.empty()) return std::nullopt;
  return heap_.front().at;
}

std::size_t TimeControl::pending_triggers() const {
  std::shared_lock lk(mu_);
  return heap_.size();
}

void TimeControl::discard_all() {
  std::vector<Trigger> dropped;
  {
    std::unique_lock lk(mu_);
    dropped.swap(heap_);
  }
  // Destroyed outside the lock: closing a wake channel may resume waiters.
}

namespace detail {

void delay_queue_broken(const char* message) {
  zelto::panic(message);
}

}  // namespace detail
}  // namespace zelto::time
