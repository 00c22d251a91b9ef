#pragma once
// Test helpers for shutdown operations: drive an operation step by step on an io_context, hold
// a part's shutdown open with a gate, and record the order in which parts were shut down.
// Only tests include this header.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shutdown/shutdown.h"

namespace zelto::shutdown::testing {

// A started operation; `poll` runs every handler that is ready without blocking.
class Driven {
 public:
  Driven(boost::asio::io_context& ctx, Task<Residue> op) : ctx_(ctx), state_(std::make_shared<State>()) {
    boost::asio::co_spawn(ctx, std::move(op), [state = state_](std::exception_ptr e, Residue r) {
      if (e) std::rethrow_exception(e);
      state->residue = std::move(r);
    });
  }
  bool poll() {
    ctx_.restart();
    ctx_.poll();
    return done();
  }
  [[nodiscard]] bool done() const { return state_->residue.has_value(); }
  Residue take() { return std::move(*state_->residue); }

 private:
  struct State {
    std::optional<Residue> residue;
  };
  boost::asio::io_context& ctx_;
  std::shared_ptr<State> state_;
};

// Runs the operation to completion (the io_context runs out of work) and returns its residue.
inline Residue run(Task<Residue> op) {
  boost::asio::io_context ctx;
  Driven d(ctx, std::move(op));
  ctx.run();
  return d.take();
}

// Keeps a waiter pending until opened; no time is involved (the timer never expires by itself).
class Gate {
 public:
  explicit Gate(boost::asio::io_context& ctx) : timer_(ctx, std::chrono::steady_clock::time_point::max()) {}
  Task<void> wait() {
    if (open_) co_return;
    boost::system::error_code ec;
    co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  void open() {
    open_ = true;
    timer_.cancel();
  }

 private:
  boost::asio::steady_timer timer_;
  bool open_ = false;
};

// A part that records "<name>+" when its shutdown starts and "<name>-" when it ends, optionally
// waits on a gate in between, and leaves its name as residue when asked to.
struct Part {
  Part() = default;
  Part(std::string name, std::vector<std::string>* log, Gate* gate = nullptr,
       bool leave_residue = false)
      : name(std::move(name)), log(log), gate(gate), leave_residue(leave_residue) {}

  std::string name;
  std::vector<std::string>* log = nullptr;
  Gate* gate = nullptr;
  bool leave_residue = false;
  std::function<void()> during;

  Task<Residue> shutdown() const {
    log->push_back(name + "+");
    if (during) during();
    if (gate != nullptr) co_await gate->wait();
    log->push_back(name + "-");
    if (leave_residue) co_return Residue::hold(name);
    co_return Residue{};
  }
};

// The names held by a residue list or composite residue's parts (empty parts as "").
inline std::vector<std::string> names_of(const std::vector<Residue>& residues) {
  std::vector<std::string> out;
  for (const Residue& r : residues) {
    const std::string* s = r.peek<std::string>();
    out.push_back(s ? *s : std::string());
  }
  return out;
}

}  // namespace zelto::shutdown::testing
