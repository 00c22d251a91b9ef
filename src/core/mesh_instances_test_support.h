// Several instances in one process, wired into a graph over loopback TCP (a line, a star, a ring):
// each a core on a runtime of its own, in a directory of its own, sharing the application key of
// core/two_instances_test_support.h, subscribed to its one collection and listening on a port of
// its own; each link is one instance dialling the other's listener. What the tests and the
// benchmark of convergence across a mesh share, with the random writes they make.
//
// On real time, like the two instances (the instances block in place, which only a multi-thread
// runtime allows): every wait is bounded and ends early on a commit of any store.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/two_instances_test_support.h"

namespace zelto::core::mesh_instances {

// A link: instance `first` dials instance `second`.
using Link = std::pair<std::size_t, std::size_t>;

struct Topology {
  std::string name;
  std::size_t size = 0;
  std::vector<Link> links;
};

// 0 - 1 - ... - (n-1).
Topology line(std::size_t n);
// 1 .. n-1 each linked to 0.
Topology star(std::size_t n);
// A line whose last instance links back to the first.
Topology ring(std::size_t n);

// One write of the random history: which instance runs which statement.
struct Write {
  std::size_t instance = 0;
  std::string text;
  types::Value::Object arguments;
};

// `count` writes spread at random over `instances` instances, from `seed`: inserts (an existing id
// updated), updates of one field, deletes and PN-counter increments, on `ids` ids that every
// instance writes.
std::vector<Write> random_writes(std::uint64_t seed, std::size_t count, std::size_t instances, int ids);

class Mesh {
 public:
  // Opens the instances, subscribes each, starts every listener and then every instance's sync
  // towards the ones it dials; panics when any of it fails.
  // `configure` changes each instance's configuration before it opens.
  explicit Mesh(const Topology& topology, const std::function<void(core::ZeltoConfig&)>& configure = {});
  ~Mesh();
  Mesh(const Mesh&) = delete;
  Mesh& operator=(const Mesh&) = delete;

  std::size_t size() const { return cores_.size(); }

  // One statement on instance `i`; its error's text when it failed.
  std::expected<void, std::string> execute(std::size_t i, std::string text, types::Value::Object arguments = {});
  // Every write, each instance writing its own in their order on a thread of its own while the
  // others write theirs; the first failure's text when any failed.
  std::expected<void, std::string> write_concurrently(const std::vector<Write>& writes);
  // Every document of the collection on instance `i`, each as its JSON text.
  std::set<std::string> documents(std::size_t i);
  // Whether every instance holds the same documents; the first instance that differs from
  // instance 0 otherwise.
  std::optional<std::size_t> first_different();

  // Waits until `condition` holds, asking again after each commit on any instance, or until
  // `limit` passed; whether it held.
  template <class Condition>
  bool wait_until(Condition condition, std::chrono::milliseconds limit) {
    return commits_.wait_until(std::move(condition), limit);
  }
  // Whether any instance commits a transaction within `limit`.
  bool commit_within(std::chrono::milliseconds limit) { return commits_.commit_within(limit); }
  // Until every instance holds the same documents and no commit follows for `quiet`, or until
  // `limit` passed: when they last became equal, or nothing.
  std::optional<std::chrono::steady_clock::time_point> converge(std::chrono::milliseconds quiet,
                                                                std::chrono::milliseconds limit);

  core::ZeltoCore& core(std::size_t i) { return *cores_[i]; }
  std::string transports_diagnostics(std::size_t i) { return run(i, cores_[i]->transports_diagnostics()); }

  template <class T>
  T run(std::size_t i, runtime::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return two_instances::wiring::run_bounded(runtimes_[i], std::move(task), limit);
  }

 private:
  two_instances::ScratchDir root_{"mesh-instances"};
  std::vector<runtime::Runtime> runtimes_;
  std::vector<std::optional<core::ZeltoCore>> cores_;
  two_instances::CommitWatch commits_;
};

}  // namespace zelto::core::mesh_instances
