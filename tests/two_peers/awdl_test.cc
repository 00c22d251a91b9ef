// Two instances with the AWDL transport on and nothing else, each in a network namespace of its
// own whose only link is an interface named awdl0 (the two ends of one veth pair): each finds the
// other by DNS-SD on awdl0, dials its listener on awdl0's link-local address and they replicate.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "core/two_instances_test_support.h"
#include "test_support/diagnostics_oracle.h"
#include "test_support/netns.h"
#include "test_support/run.h"

namespace zelto::two_peers {

using namespace core::two_instances;
namespace awdl_test {

using namespace std::chrono_literals;

TEST(Awdl, TwoInstancesFindEachOtherOverAwdl0AndReplicate) {
  ZELTO_RUN_IN_NETNS();
  test_support::VethLink link("awdl0", "llw0", "169.254.80.1", "169.254.80.2");
  ASSERT_EQ(link.error(), "");
  // The far end takes the same name, as a second device's awdl0.
  int status = 0;
  const std::string renamed = test_support::run_status(
      link.there("ip link set llw0 down && ip link set llw0 name awdl0 && ip link set awdl0 up") + " 2>&1", &status);
  ASSERT_EQ(test_support::exit_code(status), 0) << renamed;

  NetnsInstance a("awdl-a", std::nullopt);
  NetnsInstance b("awdl-b", link.far_pid());
  wiring::subscribe(a.core());
  wiring::subscribe(b.core());
  a.start_sync(wiring::awdl_transports());
  b.start_sync(wiring::awdl_transports());

  auto insert = [](NetnsInstance& side, const char* id) {
    return side.run(wiring::run_statement(
        side.core().session(), "INSERT INTO docs DOCUMENTS (:doc)",
        types::Value::Object{{"doc", types::Value(types::ValueObject{{"_id", types::Value(id)}})}}));
  };
  auto from_a = insert(a, "from-a");
  ASSERT_TRUE(from_a) << from_a.error();
  auto from_b = insert(b, "from-b");
  ASSERT_TRUE(from_b) << from_b.error();
  EXPECT_EQ(a.run(wiring::count_reaches(a.core(), 2, time::Duration(40s)), 50s), 2u) << a.diagnostics();
  EXPECT_EQ(b.run(wiring::count_reaches(b.core(), 2, time::Duration(40s)), 50s), 2u) << b.diagnostics();
  // The link they replicated over is the AWDL manager's on both sides (which of the two dials
  // made it is the mesh's choice): no other transport runs.
  const std::regex awdl_connected("(^|\n)Awdl \\[[0-9]");
  for (auto* side : {&a, &b}) {
    const std::string summary = test_support::summarise_transports_diagnostics(side->diagnostics());
    EXPECT_TRUE(std::regex_search(summary, awdl_connected)) << summary;
  }
}

}  // namespace awdl_test
}  // namespace zelto::two_peers
