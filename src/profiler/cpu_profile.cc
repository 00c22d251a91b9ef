#include "profiler/cpu_profile.h"

#include <link.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <ucontext.h>
#include <unwind.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "logging/panic.h"
#include "profiler/symbols.h"

namespace zelto::profiler {
namespace {

struct Slot {
  // Written last, with release order: a slot whose depth is still 0 holds no sample.
  std::atomic<std::uint32_t> depth{0};
  std::array<std::uintptr_t, kMaxStackDepth> pcs;
};

struct Range {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};

constexpr std::size_t kMaxExcludedRanges = 128;

}  // namespace

struct CpuProfile::State {
  std::unique_ptr<Slot[]> slots;
  std::size_t capacity = 0;
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> dropped{0};
  std::array<Range, kMaxExcludedRanges> excluded{};
  std::size_t excluded_count = 0;
  timer_t timer{};
  bool sampling = false;
};

namespace {

// The handler reaches the running profile only through this pointer; `in_handler` tells stop()
// when no handler can still be writing into the buffer it is about to give back.
std::atomic<CpuProfile::State*> g_active{nullptr};
std::atomic<int> g_in_handler{0};
std::atomic<bool> g_taken{false};
std::mutex g_install_mutex;
bool g_handler_installed = false;

bool excluded_pc(const CpuProfile::State& s, std::uintptr_t pc) {
  for (std::size_t i = 0; i < s.excluded_count; ++i) {
    if (pc >= s.excluded[i].begin && pc < s.excluded[i].end) return true;
  }
  return false;
}

// The instruction the signal interrupted; 0 where this build cannot read it.
std::uintptr_t interrupted_pc(void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

struct Walk {
  std::uintptr_t pc;
  Slot* slot;
  std::uint32_t depth;
  bool reached;  // the frames above the interrupted one are the handler's own and the kernel's
};

_Unwind_Reason_Code walk_frame(_Unwind_Context* ctx, void* arg) {
  auto& w = *static_cast<Walk*>(arg);
  int before_insn = 0;
  const auto ip = static_cast<std::uintptr_t>(_Unwind_GetIPInfo(ctx, &before_insn));
  if (!w.reached) {
    if (ip != w.pc) return _URC_NO_REASON;
    w.reached = true;
  }
  if (ip == 0 || w.depth == kMaxStackDepth) return _URC_END_OF_STACK;
  w.slot->pcs[w.depth++] = ip;
  return _URC_NO_REASON;
}

// Async-signal-safe: no allocation and no locks. The process's own unwinder (libgcc) finds unwind
// tables through the loader's lock-free object lookup and steps through the signal frame.
void record(CpuProfile::State& s, void* context) {
  const std::uintptr_t pc = interrupted_pc(context);
  if (pc == 0 || excluded_pc(s, pc)) return;
  const std::size_t index = s.next.fetch_add(1, std::memory_order_relaxed);
  if (index >= s.capacity) {
    s.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Slot& slot = s.slots[index];
  Walk w{pc, &slot, 0, false};
  _Unwind_Backtrace(walk_frame, &w);
  slot.depth.store(w.depth, std::memory_order_release);
}

// Resolves the unwinder's lazy bindings and first-use set-up outside a signal handler.
void warm_up_unwinder() {
  Slot scratch;
  Walk w{0, &scratch, 0, true};
  _Unwind_Backtrace(walk_frame, &w);
}

void on_sigprof(int, siginfo_t*, void* context) {
  const int saved_errno = errno;
  g_in_handler.fetch_add(1);
  if (auto* s = g_active.load()) record(*s, context);
  g_in_handler.fetch_sub(1);
  errno = saved_errno;
}

// Our handler stays installed once set: a signal of the deleted timer may still be pending, and
// the default action of SIGPROF ends the process.
std::expected<void, std::string> install_handler() {
  std::lock_guard lock(g_install_mutex);
  if (g_handler_installed) return {};
  struct sigaction old {};
  if (::sigaction(SIGPROF, nullptr, &old) != 0) return std::unexpected(std::string(std::strerror(errno)));
  const bool ours_to_take = (old.sa_flags & SA_SIGINFO) == 0 && (old.sa_handler == SIG_DFL || old.sa_handler == SIG_IGN);
  if (!ours_to_take) return std::unexpected(std::string("SIGPROF is already handled elsewhere in the process"));
  struct sigaction act {};
  act.sa_sigaction = on_sigprof;
  act.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&act.sa_mask);
  if (::sigaction(SIGPROF, &act, nullptr) != 0) return std::unexpected(std::string(std::strerror(errno)));
  g_handler_installed = true;
  return {};
}

struct ExcludeScan {
  CpuProfile::State* state;
  const std::vector<std::string>* names;
};

int collect_excluded(dl_phdr_info* info, std::size_t, void* data) {
  auto& scan = *static_cast<ExcludeScan*>(data);
  const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  bool match = false;
  for (const auto& n : *scan.names) match = match || (!name.empty() && name.find(n) != std::string_view::npos);
  if (!match) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
    auto& s = *scan.state;
    if (s.excluded_count == kMaxExcludedRanges) return 1;
    const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
    s.excluded[s.excluded_count++] = Range{begin, begin + ph.p_memsz};
  }
  return 0;
}

}  // namespace

std::expected<CpuProfile, std::string> CpuProfile::start(int frequency, std::size_t max_samples,
                                                         const std::vector<std::string>& excluded_libraries) {
  if (frequency <= 0 || frequency > 1'000'000) return std::unexpected(std::string("sampling frequency out of range"));
  if (max_samples == 0) return std::unexpected(std::string("no room for samples"));
  if (g_taken.exchange(true)) return std::unexpected(std::string("a CPU profile is already running in this process"));
  auto s = std::make_unique<State>();
  // From here on the profile owns the process-wide slot; the destructor gives it back.
  CpuProfile profile(std::move(s));
  State& st = *profile.state_;
  st.slots = std::make_unique<Slot[]>(max_samples);
  st.capacity = max_samples;
  ExcludeScan scan{&st, &excluded_libraries};
  ::dl_iterate_phdr(collect_excluded, &scan);
  warm_up_unwinder();
  if (auto installed = install_handler(); !installed) return std::unexpected(std::move(installed.error()));
  sigevent ev{};
  ev.sigev_notify = SIGEV_SIGNAL;
  ev.sigev_signo = SIGPROF;
  if (::timer_create(CLOCK_PROCESS_CPUTIME_ID, &ev, &st.timer) != 0) {
    return std::unexpected(std::string("creating the CPU timer: ") + std::strerror(errno));
  }
  st.sampling = true;
  g_active.store(&st);
  const long interval_ns = 1'000'000'000L / frequency;
  itimerspec spec{};
  spec.it_interval.tv_sec = interval_ns / 1'000'000'000L;
  spec.it_interval.tv_nsec = interval_ns % 1'000'000'000L;
  spec.it_value = spec.it_interval;
  if (::timer_settime(st.timer, 0, &spec, nullptr) != 0) {
    return std::unexpected(std::string("arming the CPU timer: ") + std::strerror(errno));
  }
  return profile;
}

CpuProfile::CpuProfile(std::unique_ptr<State> s) : state_(std::move(s)) {}
CpuProfile::CpuProfile(CpuProfile&&) noexcept = default;


CpuProfile::~CpuProfile() {
  if (!state_) return;
  stop();
  g_taken.store(false);
}

void CpuProfile::stop() noexcept {
  if (!state_ || !state_->sampling) return;
  ::timer_delete(state_->timer);
  state_->sampling = false;
  g_active.store(nullptr);
  // A handler that saw the profile finishes its one stack walk; it never blocks.
  for (long spins = 0; g_in_handler.load() != 0; ++spins) {
    if (spins > 100'000'000) zelto::panic("a CPU profile's signal handler never returned");
    ::sched_yield();
  }
}

std::uint64_t CpuProfile::samples_dropped() const noexcept {
  return state_ ? state_->dropped.load(std::memory_order_relaxed) : 0;
}

std::expected<std::vector<StackCount>, std::string> CpuProfile::report() {
  if (!state_) return std::unexpected(std::string("the profile was moved away"));
  stop();
  auto symbols = Symbolizer::for_this_process();
  if (!symbols) return std::unexpected(std::move(symbols.error()));
  std::map<std::vector<std::string>, std::uint64_t> stacks;
  const std::size_t taken = std::min(state_->next.load(), state_->capacity);
  for (std::size_t i = 0; i < taken; ++i) {
    const Slot& slot = state_->slots[i];
    const std::uint32_t depth = slot.depth.load(std::memory_order_acquire);
    if (depth == 0) continue;
    std::vector<std::string> frames;
    frames.reserve(depth);
    // Outermost caller first; a return address points after its call, so the call itself is
    // one byte earlier (the interrupted instruction at index 0 is exact).
    for (std::uint32_t k = depth; k-- > 0;) frames.push_back(symbols->name_of(k == 0 ? slot.pcs[k] : slot.pcs[k] - 1));
    ++stacks[std::move(frames)];
  }
  std::vector<StackCount> out;
  out.reserve(stacks.size());
  for (auto& [frames, count] : stacks) out.push_back(StackCount{frames, count});
  return out;
}

}  // namespace zelto::profiler
