#pragma once
// Small utilities: a shared id counter, centred truncation of texts, display
// wrappers for log fields, and a cooperative stream over an iterator range.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "logging/panic.h"
#include "runtime/task.h"
#include "shutdown/residue.h"

namespace zelto::utils {

// Hands out 64-bit ids: unique among concurrent callers, increasing in the
// order the additions take effect; after the largest value it wraps.
class IdCounter {
 public:
  explicit IdCounter(std::int64_t first) noexcept : next_(static_cast<std::uint64_t>(first)) {}
  std::int64_t next() noexcept {
    // Kept unsigned so that the wrap from the largest to the smallest value is defined.
    return static_cast<std::int64_t>(next_.fetch_add(1, std::memory_order_seq_cst));
  }
  runtime::Task<shutdown::Residue> shutdown() const { co_return shutdown::Residue(); }

 private:
  std::atomic<std::uint64_t> next_;
};

// At most `max_chars` characters (Unicode scalar values of UTF-8 text): a
// longer text keeps (max_chars - 1) / 2 characters at each end with "…"
// between them.
std::string truncate_in_center(std::string_view text, std::size_t max_chars);

// A map written for log fields: {a: 1, b: 2}, keys unquoted, in key order;
// the pretty form puts each entry on its own line.
template <class M>
struct DisplayMap {
  const M& map;
  bool pretty = false;
};
template <class M>
DisplayMap<M> display_map(const M& map, bool pretty = false) {
  return DisplayMap<M>{map, pretty};
}

// A value whose debug form is its display form.
template <class T>
struct DebugViaDisplay {
  const T& value;
};

// A stream over [begin, end) that gives the runtime a turn every
// kCoopBudget items, so a long iteration does not hold a worker.
template <class It>
class AsyncCoopStream {
 public:
  static constexpr int kCoopBudget = 128;
  AsyncCoopStream(It begin, It end) : it_(std::move(begin)), end_(std::move(end)) {}

  runtime::Task<std::optional<typename std::iterator_traits<It>::value_type>> next() {
    if (ended_) zelto::panic("AsyncCoopStream polled after its end");
    if (--budget_ <= 0) {
      budget_ = kCoopBudget;
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    if (it_ == end_) {
      ended_ = true;
      co_return std::nullopt;
    }
    auto item = *it_;
    ++it_;
    co_return item;
  }

 private:
  It it_;
  It end_;
  int budget_ = kCoopBudget;
  bool ended_ = false;
};

template <class It>
AsyncCoopStream<It> async_coop_stream_from_iter(It begin, It end) {
  return AsyncCoopStream<It>(std::move(begin), std::move(end));
}

}  // namespace zelto::utils

template <class M>
struct fmt::formatter<zelto::utils::DisplayMap<M>> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const zelto::utils::DisplayMap<M>& m, Ctx& ctx) const {
    auto out = ctx.out();
    if (m.map.empty()) return fmt::format_to(out, "{{}}");
    out = fmt::format_to(out, "{{");
    bool first = true;
    for (const auto& [k, v] : m.map) {
      if (m.pretty) {
        out = fmt::format_to(out, "\n    {}: {},", k, v);
      } else {
        out = fmt::format_to(out, "{}{}: {}", first ? "" : ", ", k, v);
      }
      first = false;
    }
    return fmt::format_to(out, "{}", m.pretty ? "\n}" : "}");
  }
};

template <class T>
struct fmt::formatter<zelto::utils::DebugViaDisplay<T>> : fmt::formatter<T> {
  template <class Ctx>
  auto format(const zelto::utils::DebugViaDisplay<T>& d, Ctx& ctx) const {
    return fmt::formatter<T>::format(d.value, ctx);
  }
};
