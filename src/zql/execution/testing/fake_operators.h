// Small stand-ins for operator-framework tests: exchange stop handles and operators that record
// what happens to them in one shared journal, in the order it happened.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime/semaphore.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/execution_operator.h"

namespace zelto::zql::execution::testing {

class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

class FakeExchangeController final : public exchange::Controller {
 public:
  FakeExchangeController(std::shared_ptr<Journal> journal, std::string name)
      : journal_(std::move(journal)), name_(std::move(name)) {}
  void stop() override {
    stopped_ = true;
    journal_->add("stop " + name_);
  }
  bool is_stopped() const override { return stopped_; }

 private:
  std::shared_ptr<Journal> journal_;
  std::string name_;
  std::atomic<bool> stopped_{false};
};

// Journals "run <name>" when its task starts and "done <name>" when it ends. With a gate it
// waits for one permit of the gate first; with `fail` it ends by throwing.
class FakeOperator final : public ExecutionOperator {
 public:
  FakeOperator(std::shared_ptr<Journal> journal, std::string name, std::shared_ptr<runtime::Semaphore> gate = nullptr,
               bool fail = false)
      : journal_(std::move(journal)), name_(std::move(name)), gate_(std::move(gate)), fail_(fail) {}

  runtime::Task<void> execute(std::shared_ptr<ExecutionContext>) override {
    journal_->add("run " + name_);
    if (gate_) {
      auto permit = co_await gate_->acquire(1);
      if (permit) permit->forget();
    }
    journal_->add("done " + name_);
    if (fail_) throw std::runtime_error(name_ + " failed");
  }

 private:
  std::shared_ptr<Journal> journal_;
  std::string name_;
  std::shared_ptr<runtime::Semaphore> gate_;
  bool fail_;
};

inline std::unique_ptr<ConsumerOperatorController> fake_consumer(const std::shared_ptr<Journal>& journal,
                                                                 const std::string& name,
                                                                 std::shared_ptr<runtime::Semaphore> gate = nullptr,
                                                                 bool fail = false) {
  return std::make_unique<ConsumerOperatorController>(
      std::make_unique<FakeExchangeController>(journal, name + ".out"),
      std::make_unique<FakeExchangeController>(journal, name + ".in"),
      std::make_unique<FakeOperator>(journal, name, std::move(gate), fail));
}

}  // namespace zelto::zql::execution::testing
