// A line of three, a star of four and a ring of five instances over loopback TCP, each writing at
// random (a fixed seed: inserts, updates, deletes and counter increments on ids every instance
// writes, while the changes of the others arrive): once the writes end, every store comes to hold
// the same documents, and holds them still once no commit follows. Sessions run between
// neighbours only, so what one end of a line writes reaches the other through the middle.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "core/mesh_instances_test_support.h"
#include "logging/dispatch.h"

namespace zelto::mesh {
namespace {

using namespace std::chrono_literals;
using namespace core::mesh_instances;

constexpr std::size_t kWrites = 200;

struct Case {
  Topology topology;
  std::uint64_t seed;
  int ids;
};

// A case's name in GoogleTest's messages, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.topology.name << ", seed " << c.seed << ", " << c.ids << " ids"; }

class MeshConvergence : public ::testing::TestWithParam<Case> {};

std::string listing(const std::set<std::string>& docs) {
  std::string out;
  for (const auto& d : docs) out += "  " + d + "\n";
  return out;
}

TEST_P(MeshConvergence, EveryStoreEndsWithTheSameDocuments) {
  const Case& c = GetParam();
  // Warnings and errors only: the connects of every instance would bury a failure's output.
  logging::ScopedSinks quiet({std::make_shared<logging::StderrSink>(logging::Level::Warn)});
  Mesh mesh(c.topology);
  const auto written = mesh.write_concurrently(random_writes(c.seed, kWrites, mesh.size(), c.ids));
  ASSERT_TRUE(written.has_value()) << written.error();
  const auto written_at = std::chrono::steady_clock::now();
  const auto equal_at = mesh.converge(1s, 120s);
  if (!equal_at) {
    const auto differs = mesh.first_different();
    ASSERT_TRUE(differs.has_value());
    FAIL() << c.topology.name << ": instance " << *differs << " differs\n0:\n"
           << listing(mesh.documents(0)) << *differs << ":\n" << listing(mesh.documents(*differs))
           << mesh.transports_diagnostics(*differs);
  }
  RecordProperty("converged_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*equal_at - written_at).count()));
  // The documents themselves, not only their equality: a history whose ids all end deleted would
  // show nothing.
  EXPECT_FALSE(mesh.documents(0).empty());
}

INSTANTIATE_TEST_SUITE_P(Topologies, MeshConvergence,
                         ::testing::Values(Case{line(3), 1, 12}, Case{star(4), 2, 12}, Case{ring(5), 3, 12},
                                           // Few ids: nearly every write meets a concurrent one.
                                           Case{ring(5), 4, 3}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.topology.name + "_ids" + std::to_string(info.param.ids);
                           for (auto& ch : name) {
                             if (ch == ' ') ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace zelto::mesh
