/*
 * Arms a timerfd on the boot-time clock and waits for it alongside a runtime sleep with the same
 * duration. The create() overloads validate the duration, arm the descriptor and hand it to the
 * runtime's reactor; PlatformTimer then takes the result and fixes a steady-clock deadline. Its
 * wait() races the descriptor against that deadline, and a descriptor error leaves the deadline as
 * the only thing that ends the wait. Failures in create() come back as error codes, except a call
 * outside the runtime, which panics.
 */
#include "time/platform_timer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "logging/log.h"
#include "logging/panic.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "runtime/time.h"

namespace zelto::time {

namespace {

class TimerCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zelto_time::backend"; }
  std::string message(int) const override { return kDurationNotRepresentable; }
};

}  // namespace

// Error codes compare their categories by address, so every caller must get this one static
// object.
const std::error_category& timer_category() noexcept {
  static const TimerCategory category;
  return category;
}

struct MonotonicTimeTimer::Impl {
  explicit Impl(boost::asio::posix::stream_descriptor d) : fd(std::move(d)) {}
  boost::asio::posix::stream_descriptor fd;
};

MonotonicTimeTimer::MonotonicTimeTimer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and destructor are defaulted here because unique_ptr needs the complete Impl
// to delete it, and the header only declares that type.
MonotonicTimeTimer::MonotonicTimeTimer(MonotonicTimeTimer&&) noexcept = default;
MonotonicTimeTimer& MonotonicTimeTimer::operator=(MonotonicTimeTimer&&) noexcept = default;
MonotonicTimeTimer::~MonotonicTimeTimer() = default;

// A moved-from timer has no Impl and reports -1.
int MonotonicTimeTimer::native_handle() const { return impl_ ? impl_->fd.native_handle() : -1; }

std::expected<MonotonicTimeTimer, std::error_code> MonotonicTimeTimer::create(Duration d) {
  // A negative duration becomes zero, so the unsigned casts below cannot wrap. 1500 ms is passed
  // on as 1 s and 500'000'000 ns.
  auto ns = std::max<std::int64_t>(d.count(), 0);
  return create(static_cast<std::uint64_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000));
}

std::expected<MonotonicTimeTimer, std::error_code> MonotonicTimeTimer::create(std::uint64_t secs, std::uint32_t nanos) {
  // The kernel counts this clock in nanoseconds: one tick is one nanosecond.
  unsigned __int128 ticks = static_cast<unsigned __int128>(secs) * 1'000'000'000u + nanos;
  // The product is computed in 128 bits so that even the largest seconds value cannot wrap past
  // this check. 9'223'372'036 s stays below 2^63 ns, while 9'223'372'037 s is refused. This
  // happens before a descriptor is opened, so a refusal has nothing to close.
  if (ticks >= (static_cast<unsigned __int128>(1) << 63)) {
    return std::unexpected(std::error_code(1, timer_category()));
  }
  auto ctx = runtime::Handle::try_current();
  if (!ctx) {
    zelto::panic("a platform timer must be created inside the runtime");
  }
  int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  // The zeroed it_interval makes the timer fire once instead of repeating.
  itimerspec spec{};
  auto t = static_cast<std::uint64_t>(ticks);
  spec.it_value.tv_sec = static_cast<time_t>(t / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(t % 1'000'000'000);
  // An all-zero value would disarm the timer; a zero duration fires at once.
  if (t == 0) spec.it_value.tv_nsec = 1;
  // Flags of 0 make the value relative to now.
  if (::timerfd_settime(fd, 0, &spec, nullptr) != 0) {
    auto ec = std::error_code(errno, std::system_category());
    ::close(fd);
    return std::unexpected(ec);
  }
  boost::system::error_code bec;
  boost::asio::posix::stream_descriptor sd(ctx->core().io());
  // Until assign succeeds the raw descriptor belongs to this function, so each earlier failure
  // closes it by hand. Afterwards the stream descriptor owns it and closes it on destruction.
  sd.assign(fd, bec);
  if (bec) {
    ::close(fd);
    return std::unexpected(std::error_code(bec.value(), std::system_category()));
  }
  return MonotonicTimeTimer(std::make_unique<Impl>(std::move(sd)));
}

// The fallback deadline is fixed here, not when wait() is first called, so time spent between the
// two counts against it.
PlatformTimer::PlatformTimer(MonotonicTimeTimer timer, Duration d)
    : timer_(std::move(timer)),
      fallback_deadline_(std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(d)) {}

PlatformTimer::~PlatformTimer() = default;

namespace {

// Waits until the timer descriptor reports an expiry. A readiness report
// without an expiry waits again; a descriptor error is returned.
runtime::Task<std::error_code> wait_expiry(boost::asio::posix::stream_descriptor& fd) {
  for (;;) {
    boost::system::error_code ec;
    co_await fd.async_wait(boost::asio::posix::descriptor_base::wait_read,
                           boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // Cancellation is thrown instead of returned, so wait() cannot mistake it for a broken
    // descriptor and start the fallback.
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return std::error_code(ec.value(), std::system_category());
    std::uint64_t expirations = 0;
    // Reading a timerfd yields an 8-byte count of expiries and resets it. The descriptor is
    // non-blocking, so without an expiry the read fails with EAGAIN and the loop waits again.
    auto n = ::read(fd.native_handle(), &expirations, sizeof expirations);
    if (n == static_cast<ssize_t>(sizeof expirations) && expirations > 0) co_return std::error_code{};
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n < 0) co_return std::error_code(errno, std::system_category());
  }
}

}  // namespace

runtime::Task<void> PlatformTimer::wait() {
  if (!fallen_back_) {
    auto sel = co_await runtime::select(wait_expiry(timer_.impl_->fd), runtime::sleep_until(fallback_deadline_));
    if (sel.index == 1) co_return;  // the fallback sleep ended first
    const std::error_code err = sel.first ? *sel.first : std::error_code{};
    if (!err) co_return;
    // The flag stays set, so a later wait() skips the descriptor and goes straight to the sleep.
    fallen_back_ = true;
    if (std::chrono::steady_clock::now() >= fallback_deadline_) {
      ZLOG_DEBUG("zelto_time::backend", "Platform timer encountered an error, recovered with kron delay",
                 zelto::logging::field("error", err.message()));
      co_return;
    }
    ZLOG_DEBUG("zelto_time::backend", "Platform timer encountered an error, falling back to kron delay",
               zelto::logging::field("error", err.message()));
  }
  // This sleeps until the original deadline, not for a fresh duration: an error 3 s into a 10 s
  // timer leaves about 7 s.
  co_await runtime::sleep_until(fallback_deadline_);
}

}  // namespace zelto::time
