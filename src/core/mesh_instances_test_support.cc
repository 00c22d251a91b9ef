/*
 * Builds the link graphs, the seeded write history and the mesh of instances that the convergence
 * tests and benchmark run on. A topology gives the constructor its instance count and who dials
 * whom; the constructor opens the cores, watches their commits and then starts sync in two passes.
 * Writes go in through statements, on one thread per instance when concurrent, and each instance's
 * documents are read back as a set of texts for comparison. The wait for convergence alternates
 * between that comparison and the shared commit watch, so the watch must run from before the first
 * write until the destructor stops it.
 */
#include "core/mesh_instances_test_support.h"

#include <random>
#include <thread>

#include "logging/panic.h"

namespace zelto::core::mesh_instances {

using namespace two_instances::wiring;

Topology line(std::size_t n) {
  Topology t{"line of " + std::to_string(n), n, {}};
  // Each instance dials the one before it, so instance 0 only listens: n = 3 gives (1,0) and
  // (2,1). Sizes 0 and 1 give no links.
  for (std::size_t i = 1; i < n; ++i) t.links.emplace_back(i, i - 1);
  return t;
}

Topology star(std::size_t n) {
  Topology t{"star of " + std::to_string(n), n, {}};
  for (std::size_t i = 1; i < n; ++i) t.links.emplace_back(i, 0);
  return t;
}

Topology ring(std::size_t n) {
  Topology t = line(n);
  t.name = "ring of " + std::to_string(n);
  // With two instances the line's (1,0) already joins them, and (0,1) would link the same pair
  // twice. From three on the ring closes: n = 3 gives (1,0), (2,1), (0,2), and each instance dials
  // exactly one other.
  if (n > 2) t.links.emplace_back(0, n - 1);
  return t;
}

std::vector<Write> random_writes(std::uint64_t seed, std::size_t count, std::size_t instances, int ids) {
  // The engine's own draws, not a distribution's: the same history from the same seed everywhere.
  std::mt19937_64 random(seed);
  // The bound must not be zero, so `instances` and `ids` have to be at least 1. The draws share
  // one engine, so adding, dropping or reordering one changes the rest of the history for a given
  // seed.
  auto below = [&](std::uint64_t n) { return random() % n; };
  const std::string coll(two_instances::kCollection);
  std::vector<Write> out;
  out.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    Write w;
    w.instance = below(instances);
    const std::string id = "d" + std::to_string(below(static_cast<std::uint64_t>(ids)));
    // From -20 to 79, so that negative numbers occur too.
    const auto value = static_cast<std::int64_t>(below(100)) - 20;
    const auto kind = below(20);
    // Of the 20 kinds, 0 to 6 insert (35%), 7 to 11 set v (25%), 12 and 13 delete (10%) and 14 to
    // 19 increment n (30%).
    if (kind < 7) {
      types::Value::Object doc;
      doc.emplace("_id", types::Value::string(id));
      doc.emplace("v", types::Value::i64(value));
      // Three independent bits, one for each optional field: 5 gives the document s and m but no
      // tags. Only inserts make this draw.
      const auto shape = below(8);
      // The offset of 24 keeps the length positive: values -20 to 79 give 4 to 103 characters.
      if (shape & 1) doc.emplace("s", types::Value::string(std::string(static_cast<std::size_t>(value + 24), 'x')));
      if (shape & 2) doc.emplace("tags", types::Value::array({types::Value::string("t"), types::Value::i64(value)}));
      if (shape & 4) {
        types::Value::Object inner;
        inner.emplace("k", types::Value::i64(value * 10));
        doc.emplace("m", types::Value::object(std::move(inner)));
      }
      w.text = "INSERT INTO " + coll + " DOCUMENTS (:doc) ON ID CONFLICT DO UPDATE";
      w.arguments.emplace("doc", types::Value::object(std::move(doc)));
    } else if (kind < 12) {
      w.text = "UPDATE " + coll + " SET v = :v WHERE _id = :id";
      w.arguments.emplace("id", types::Value::string(id));
      w.arguments.emplace("v", types::Value::i64(value));
    } else if (kind < 14) {
      w.text = "DELETE FROM " + coll + " WHERE _id = :id";
      w.arguments.emplace("id", types::Value::string(id));
    } else {
      // The remainder keeps the sign of the value, so the step lies between -6 and 6: -20 gives
      // -6, 79 gives 2, and 0 is possible.
      w.text = "UPDATE " + coll + " APPLY n PN_INCREMENT BY " + std::to_string(value % 7) + " WHERE _id = :id";
      w.arguments.emplace("id", types::Value::string(id));
    }
    out.push_back(std::move(w));
  }
  return out;
}

Mesh::Mesh(const Topology& topology, const std::function<void(core::ZeltoConfig&)>& configure) {
  runtimes_.reserve(topology.size);
  for (std::size_t i = 0; i < topology.size; ++i) runtimes_.push_back(instance_runtime());
  cores_.resize(topology.size);
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 0; i < topology.size; ++i) {
    ports.push_back(free_loopback_port());
    const std::string name = "i" + std::to_string(i);
    core::ZeltoConfig config = config_in(root_ / name);
    if (configure) configure(config);
    auto made = run(i, open_wired(utils::TaskExecutor(runtimes_[i].handle()), std::move(config), root_.path()));
    if (!made) zelto::panic("opening an instance: " + made.error().debug());
    subscribe(*made);
    // The core moves into its final slot before the commit watch is given it; the vector was sized
    // beforehand and does not grow later.
    cores_[i].emplace(std::move(*made));
    commits_.watch(runtimes_[i], *cores_[i]);
  }
  // A second pass, because a link may name the port of a later instance: in a ring, 0 dials n - 1.
  std::vector<types::TransportConfig> configs;
  for (std::size_t i = 0; i < topology.size; ++i) configs.push_back(transports(ports[i], std::nullopt));
  for (const auto& [from, to] : topology.links) {
    if (from >= topology.size || to >= topology.size) zelto::panic("a link of the mesh names no instance");
    configs[from].connect.tcp_servers.insert("127.0.0.1:" + std::to_string(ports[to]));
  }
  // The instances that only listen first; a dial that finds its listener not up yet (a ring has
  // no instance that only listens) tries again after the transports' retry interval.
  for (bool dialling : {false, true}) {
    for (std::size_t i = 0; i < topology.size; ++i) {
      // The first pass skips instances that dial, the second those that do not. A line of three
      // starts 0, then 1 and 2; a ring starts nothing in the first pass.
      if (configs[i].connect.tcp_servers.empty() == dialling) continue;
      auto machine = cores_[i]->transport_sync();
      run(i, machine->set_transport_config(configs[i]));
      if (auto refused = run(i, start(machine))) zelto::panic("sync did not start: " + *refused);
    }
  }
}

Mesh::~Mesh() {
  // The watch stops before any core it was given is closed. Each core is then closed and destroyed
  // while its runtime still exists, and the scratch directory, declared first, goes last.
  commits_.stop();
  for (std::size_t i = 0; i < cores_.size(); ++i) {
    if (cores_[i]) run(i, cores_[i]->close());
    cores_[i].reset();
  }
}

std::expected<void, std::string> Mesh::execute(std::size_t i, std::string text, types::Value::Object arguments) {
  return run(i, run_statement(cores_[i]->session(), std::move(text), std::move(arguments)));
}

std::expected<void, std::string> Mesh::write_concurrently(const std::vector<Write>& writes) {
  // One slot per thread, so the writers need no lock; the slots are read only after the joins. A
  // thread stops at its first failure while the others carry on.
  std::vector<std::string> failures(cores_.size());
  std::vector<std::thread> writers;
  for (std::size_t i = 0; i < cores_.size(); ++i) {
    writers.emplace_back([&, i] {
      for (const auto& w : writes) {
        if (w.instance != i) continue;
        if (auto written = execute(i, w.text, w.arguments); !written) {
          failures[i] = "instance " + std::to_string(i) + ": " + written.error();
          return;
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  // Slots are searched by index, so with several failures the lowest instance is reported, not the
  // earliest in time.
  for (auto& f : failures) {
    if (!f.empty()) return std::unexpected(std::move(f));
  }
  return {};
}

std::set<std::string> Mesh::documents(std::size_t i) {
  auto read = run(i, select_all(cores_[i]->session()));
  if (!read) zelto::panic("reading the documents: " + read.error());
  return std::move(*read);
}

std::optional<std::size_t> Mesh::first_different() {
  // Instance 0 is read once and the others one after another, so during writes the sets may belong
  // to different moments. The mesh needs at least one instance.
  const auto first = documents(0);
  for (std::size_t i = 1; i < cores_.size(); ++i) {
    if (documents(i) != first) return i;
  }
  return std::nullopt;
}

std::optional<std::chrono::steady_clock::time_point> Mesh::converge(std::chrono::milliseconds quiet,
                                                                    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  // Bounded by the limit: each round waits at most for what is left of it.
  std::optional<std::chrono::steady_clock::time_point> equal_since;
  for (;;) {
    // Out of time: the answer is the moment of equality if they are still held equal, even though
    // the quiet period was cut short, or nothing if equality was lost.
    if (left().count() <= 0) return equal_since;
    if (!equal_since) {
      if (!wait_until([&] { return !first_different(); }, left())) return std::nullopt;
      equal_since = std::chrono::steady_clock::now();
    }
    // A commit after equality may be a change still on its way, which parts them again; or a
    // relay of what they all hold, which leaves them equal since the same moment.
    if (!commit_within(std::max(std::min(quiet, left()), std::chrono::milliseconds(0)))) return equal_since;
    // With a quiet of 500 ms, equality at 2.0 s and a harmless commit at 2.3 s, the wait starts
    // over but the answer stays 2.0 s. If the commit parted them, the moment is forgotten and the
    // next round waits for equality again.
    if (first_different()) equal_since.reset();
  }
}

}  // namespace zelto::core::mesh_instances
