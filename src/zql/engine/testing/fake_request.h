// A request record reduced to what the limiter, the active-request cache and the monitor touch,
// for their tests: a state, a wait time, a stop handle that is either armed or not, and the
// recorded error.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "types/value/value.h"
#include "zql/engine/engine.h"
#include "zql/errors.h"

namespace zelto::zql::engine::testing {

// The mutex guards the state, wait time, stop handle and error, which a test and the code under
// test may touch from different threads.
class FakeRequest {
 public:
  enum class State : std::uint8_t { Instantiated = 0, Executing = 3, Failed = 6, Waiting = 8 };
  using Id = std::array<std::uint8_t, 16>;

  // Id, database and type are written before the pointer is handed out and not changed afterwards,
  // which is why their getters take no lock.
  static std::shared_ptr<FakeRequest> create(Id id, std::string database_id, std::string type = std::string(kRequestTypeSdk)) {
    auto r = std::make_shared<FakeRequest>();
    r->id_ = id;
    r->database_id_ = std::move(database_id);
    r->type_ = std::move(type);
    return r;
  }
  // Only the last byte is set, and id_text() reads that same byte: id_of(7) gives "fake-7".
  static Id id_of(std::uint8_t n) {
    Id id{};
    id[15] = n;
    return id;
  }

  const Id& id() const { return id_; }
  std::string id_text() const { return "fake-" + std::to_string(id_[15]); }
  const std::string& database_id() const { return database_id_; }
  const std::string& request_type() const { return type_; }

  State get_state() const {
    std::lock_guard l(mu_);
    return state_;
  }
  // Repeated states are recorded each time; the initial Instantiated is not in the list unless it
  // is set explicitly.
  void set_state(State s) {
    std::lock_guard l(mu_);
    states_seen_.push_back(s);
    state_ = s;
  }
  std::vector<State> states_seen() const {
    std::lock_guard l(mu_);
    return states_seen_;
  }
  void set_wait_time(std::uint64_t nanos) {
    std::lock_guard l(mu_);
    wait_time_ = nanos;
  }
  std::optional<std::uint64_t> wait_time() const {
    std::lock_guard l(mu_);
    return wait_time_;
  }

  // Arms the stop handle, as running operators do.
  void set_running() {
    std::lock_guard l(mu_);
    stop_armed_ = true;
  }
  // Takes the handle: the first call after set_running() returns true, later ones false until it
  // is armed again. Reading and clearing happen under one lock, so two callers cannot both get
  // true.
  bool stop() {
    std::lock_guard l(mu_);
    return std::exchange(stop_armed_, false);
  }
  // Keeps the latest error and leaves the state as it is.
  void fail(errors::Error e) {
    std::lock_guard l(mu_);
    error_ = std::move(e);
  }
  std::optional<errors::Error> error() const {
    std::lock_guard l(mu_);
    return error_;
  }
  // For id_of(1) and "db" this is {"_id":"fake-1","databaseId":"db"}, the entry text the monitor
  // tests compare with.
  types::Value to_value_object() const {
    types::Value::Object o;
    o.insert_or_assign("_id", types::Value::string(id_text()));
    o.insert_or_assign("databaseId", types::Value::string(database_id_));
    return types::Value::object(std::move(o));
  }

 private:
  mutable std::mutex mu_;
  Id id_{};
  std::string database_id_;
  std::string type_;
  State state_ = State::Instantiated;
  std::vector<State> states_seen_;
  std::optional<std::uint64_t> wait_time_;
  bool stop_armed_ = false;
  std::optional<errors::Error> error_;
};

}  // namespace zelto::zql::engine::testing
