// Tests only: an in-memory framed connection whose faults a test switches on, and a virtual
// connection protocol that hands every command it receives to the test.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "multiplexer/framed_io.h"
#include "multiplexer/message.h"
#include "multiplexer/virt/events.h"
#include "multiplexer/virt/repo.h"
#include "runtime/channel.h"
#include "runtime/select.h"
#include "runtime/task.h"

namespace zelto::multiplexer::testing {

using Incoming = std::expected<std::optional<PhysicalConnMessage>, Error>;

// A chunk as its peer reads it: one cut from several views arrives off the wire with its data in
// one. Links carried in memory hand chunks over through this, as a stream would.
inline Chunk as_read(const Chunk& c) {
  if (c.data_rest.empty()) return c;
  Chunk read = c;
  std::vector<SharedBytes> views{c.data};
  views.insert(views.end(), c.data_rest.begin(), c.data_rest.end());
  read.data = joined(views);
  read.data_rest.clear();
  return read;
}
inline PhysicalConnMessage as_read(const PhysicalConnMessage& m) {
  if (const auto* c = std::get_if<Chunk>(&m)) return as_read(*c);
  return m;
}

// One end of a framed connection in memory. With an input, next() yields what the test (or the
// other end) puts there and nothing once that is dropped; without one, next() waits forever, as
// on a peer that never sends. With an output, every message sent also arrives there.
class FakeFramedIO final : public FramedIO {
 public:
  FakeFramedIO() = default;
  explicit FakeFramedIO(runtime::mpsc::Receiver<Incoming> in,
                        std::optional<runtime::mpsc::Sender<Incoming>> out = std::nullopt)
      : in_(std::move(in)), out_(std::move(out)) {}

  runtime::Task<Incoming> next() override {
    if (!in_) {
      co_await never();
      co_return std::optional<PhysicalConnMessage>{};
    }
    auto v = co_await in_->recv();
    if (!v) co_return std::optional<PhysicalConnMessage>{};
    co_return std::move(*v);
  }
  runtime::Task<std::expected<void, Error>> send(const PhysicalConnMessage& m) override {
    if (fail_send) co_return std::unexpected(Error::io(std::make_error_code(std::errc::broken_pipe)));
    sent.push_back(m);
    if (out_) (void)out_->try_send(Incoming{as_read(m)});
    co_return std::expected<void, Error>{};
  }
  runtime::Task<std::expected<void, Error>> flush() override {
    if (held_flush_) {
      auto hold = std::move(*held_flush_);
      held_flush_.reset();
      (void)co_await hold.recv();
    }
    ++flushes;
    co_return std::expected<void, Error>{};
  }
  runtime::Task<std::expected<void, Error>> close() override {
    ++closes;
    if (hang_close) co_await never();  // a peer that stopped reading: the close never completes
    co_return std::expected<void, Error>{};
  }

  // The next flush waits until the returned sender is dropped.
  runtime::oneshot::Sender<Unit> hold_next_flush() {
    auto [tx, rx] = runtime::oneshot::channel<Unit>();
    held_flush_.emplace(std::move(rx));
    return std::move(tx);
  }

  template <class T>
  std::size_t count() const {
    std::size_t n = 0;
    for (const auto& m : sent) n += std::holds_alternative<T>(m);
    return n;
  }

  std::vector<PhysicalConnMessage> sent;
  int flushes = 0;
  int closes = 0;
  bool fail_send = false;
  bool hang_close = false;

 private:
  static runtime::Task<void> never() {
    auto [keep, rx] = runtime::mpsc::unbounded_channel<int>();
    (void)co_await rx.recv();
  }

  std::optional<runtime::mpsc::Receiver<Incoming>> in_;
  std::optional<runtime::mpsc::Sender<Incoming>> out_;
  std::optional<runtime::oneshot::Receiver<Unit>> held_flush_;
};

// The protocol of every virtual connection the acceptor makes: it hands each command of its
// queue to the test until the queue closes or the connection is asked to end.
class ForwardingProtocol final : public VirtProtocol {
 public:
  explicit ForwardingProtocol(runtime::mpsc::Sender<VirtEvent> out) : out_(std::move(out)) {}
  runtime::Task<void> run_phys(VirtTaskParts parts) override {
    for (;;) {
      auto got = co_await runtime::select(parts.commands.recv(), parts.local_shutdown.recv());
      if (!got.first || !*got.first) co_return;
      (void)out_.try_send(std::move(**got.first));
    }
  }

 private:
  runtime::mpsc::Sender<VirtEvent> out_;
};
class ForwardingAcceptor final : public VirtAcceptor {
 public:
  explicit ForwardingAcceptor(runtime::mpsc::Sender<VirtEvent> out) : out_(std::move(out)) {}
  runtime::Task<std::unique_ptr<VirtProtocol>> accept(std::string, ProtocolVersion, RawProtocolFlags) override {
    co_return std::make_unique<ForwardingProtocol>(out_);
  }

 private:
  runtime::mpsc::Sender<VirtEvent> out_;
};

// What a test's repository runs with: it never upgrades, keeps a keep-alive of its own and runs no
// idle checker (a test's virtual connection lives until the test ends it). `identity`, when given,
// tells it of credential changes, as in an instance.
inline VirtRepoOptions test_repo_options(
    runtime::Handle runtime, transports::ProtocolVersionChooser chooser, std::unique_ptr<VirtAcceptor> acceptor,
    std::shared_ptr<const auth::identity_source::IdentitySourceIfc> identity = nullptr) {
  return VirtRepoOptions{
      .runtime = std::move(runtime),
      .chooser = std::move(chooser),
      .acceptor = std::move(acceptor),
      .should_upgrade = [](std::string, RawProtocolFlags) -> runtime::Task<std::expected<bool, std::string>> {
        co_return false;
      },
      .perform_upgrade = [](std::string, RawProtocolFlags) -> runtime::Task<std::expected<void, std::string>> {
        co_return std::expected<void, std::string>{};
      },
      .keepalive = std::make_shared<int>(0),
      .auth_slot = nullptr,
      .check_interval = std::nullopt,
      .idle_timeout_ms = std::nullopt,
      .identity = std::move(identity),
  };
}

// A repository's options for tests whose virtual connections hand their commands to `out`.
inline VirtRepoOptions forwarding_repo_options(runtime::Handle runtime, transports::ProtocolVersionChooser chooser,
                                               runtime::mpsc::Sender<VirtEvent> out) {
  return test_repo_options(std::move(runtime), std::move(chooser), std::make_unique<ForwardingAcceptor>(std::move(out)));
}

}  // namespace zelto::multiplexer::testing
