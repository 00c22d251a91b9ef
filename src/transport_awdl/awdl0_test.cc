#include "transport_awdl/awdl0.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace zelto::transport_awdl {
namespace {

// An interface address list built by hand, linked in the order the entries were added.
class FakeList {
 public:
  FakeList& add(const char* name, const char* address, unsigned int flags) {
    auto& e = entries_.emplace_back();
    auto& storage = addresses_.emplace_back();
    std::memset(&storage, 0, sizeof storage);
    e.ifa_name = const_cast<char*>(name);
    e.ifa_flags = flags;
    if (address == nullptr) {
      e.ifa_addr = nullptr;
    } else if (std::strchr(address, ':') != nullptr) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      EXPECT_EQ(::inet_pton(AF_INET6, address, &in6->sin6_addr), 1) << address;
      e.ifa_addr = reinterpret_cast<sockaddr*>(&storage);
    } else {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
      in4->sin_family = AF_INET;
      EXPECT_EQ(::inet_pton(AF_INET, address, &in4->sin_addr), 1) << address;
      e.ifa_addr = reinterpret_cast<sockaddr*>(&storage);
    }
    return *this;
  }
  const ifaddrs* head() {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      entries_[i].ifa_next = i + 1 < entries_.size() ? &entries_[i + 1] : nullptr;
    }
    return entries_.empty() ? nullptr : &entries_.front();
  }

 private:
  std::deque<ifaddrs> entries_;
  std::deque<sockaddr_storage> addresses_;
};

constexpr unsigned int kUpRunning = IFF_UP | IFF_RUNNING;

std::expected<std::uint32_t, std::error_code> index_seven(const std::string& name) {
  EXPECT_EQ(name, "awdl0");
  return 7u;
}

TEST(Awdl0ConfigurationTest, TakesTheFirstLinkLocalIpv6EntryNamedExactlyAwdl0) {
  struct Case {
    const char* what;
    std::vector<std::tuple<const char*, const char*, unsigned int>> entries;
    // Empty when the lookup is to give NotAvailable.
    std::string address;
    bool up = false;
  };
  const std::vector<Case> cases = {
      {"no interfaces", {}, "", false},
      {"awdl0 with IPv4 only", {{"awdl0", "127.0.0.3", kUpRunning}}, "", false},
      {"awdl0 with a non-link-local IPv6 address only", {{"awdl0", "::1", kUpRunning}}, "", false},
      {"awdl0 without an address", {{"awdl0", nullptr, kUpRunning}}, "", false},
      {"names that only begin like it", {{"awdl01", "fe80::1", kUpRunning}, {"awdl", "fe80::2", kUpRunning}}, "", false},
      {"llw0 is not awdl0", {{"llw0", "fe80::1", kUpRunning}}, "", false},
      {"up and running", {{"awdl0", "fe80::1", kUpRunning}}, "fe80::1", true},
      {"up without a link", {{"awdl0", "fe80::1", IFF_UP}}, "fe80::1", false},
      {"running but down", {{"awdl0", "fe80::1", IFF_RUNNING}}, "fe80::1", false},
      {"first match wins, others skipped",
       {{"en0", "fe80::9", kUpRunning},
        {"awdl0", "127.0.0.2", kUpRunning},
        {"awdl0", "::1", kUpRunning},
        {"awdl0", "fe80::2", kUpRunning},
        {"awdl0", "fe80::3", IFF_UP}},
       "fe80::2",
       true},
      {"the top of fe80::/10 counts", {{"awdl0", "febf::1", kUpRunning}}, "febf::1", true},
      {"fec0:: lies outside it", {{"awdl0", "fec0::1", kUpRunning}}, "", false},
  };
  for (const auto& c : cases) {
    FakeList list;
    for (const auto& [name, address, flags] : c.entries) list.add(name, address, flags);
    auto got = Awdl0Configuration::from_list(list.head(), index_seven);
    if (c.address.empty()) {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_TRUE(got.error().is_not_available()) << c.what;
      EXPECT_EQ(got.error().debug(), "NotAvailable") << c.what;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().debug();
    EXPECT_EQ(got->name(), "awdl0") << c.what;
    EXPECT_EQ(got->index(), 7u) << c.what;
    EXPECT_EQ(got->link_local().to_string(), c.address) << c.what;
    ASSERT_EQ(got->addresses().size(), 1u) << c.what;
    EXPECT_EQ(got->addresses()[0].to_string(), c.address) << c.what;
    EXPECT_EQ(got->is_up(), c.up) << c.what;
    const auto record = got->interface_record();
    EXPECT_EQ(record.name, "awdl0");
    EXPECT_EQ(record.index, 7u);
    EXPECT_EQ(record.addresses, got->addresses());
  }
}

TEST(Awdl0ConfigurationTest, AFailedIndexLookupIsAnIoError) {
  FakeList list;
  list.add("awdl0", "fe80::1", kUpRunning);
  const std::error_code gone(ENODEV, std::system_category());
  auto got = Awdl0Configuration::from_list(
      list.head(), [&](const std::string&) -> std::expected<std::uint32_t, std::error_code> {
        return std::unexpected(gone);
      });
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(got.error().is_not_available());
  EXPECT_EQ(got.error().io_error(), gone);
  EXPECT_EQ(got.error().debug(), "Io(" + gone.message() + ")");
}

TEST(Awdl0ConfigurationTest, ThisHostHasNoAwdl0) {
  if (::if_nametoindex("awdl0") != 0) GTEST_SKIP() << "this host has an awdl0";
  auto got = Awdl0Configuration::create();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is_not_available());
  EXPECT_FALSE(awdl0_is_up());
}

TEST(Awdl0ConfigurationTest, BindListenerFailsOnAnAddressNoInterfaceHas) {
  const boost::asio::ip::address_v6 absent(boost::asio::ip::make_address_v6("fe80::dead:beef").to_bytes(), 1);
  auto got = Awdl0Configuration::bind_listener(boost::asio::ip::tcp::endpoint(absent, 0));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), std::errc::address_not_available) << got.error().message();
}

}  // namespace
}  // namespace zelto::transport_awdl
