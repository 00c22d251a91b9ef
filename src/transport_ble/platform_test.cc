/*
 * Checks the values that cross the host boundary, and the connect errors, announce lookup, event
 * channel and metrics that build on them. Several tests walk a table of inputs and wanted results,
 * so a new case is usually one more row. The service UUID test runs the external b3sum program,
 * which must be installed. The metrics test reads its results back from a registry it installs
 * before recording.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "metrics/test_registry.h"
#include "test_support/run.h"
#include "transport_ble/announce.h"
#include "transport_ble/connect_error.h"
#include "transport_ble/events.h"
#include "transport_ble/metrics.h"
#include "transport_ble/platform.h"

namespace zelto::transport_ble {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The expected hash comes from a separate BLAKE3 program rather than from AppName, so an error in
// the production hash cannot hide by appearing on both sides of the comparison.
TEST(ServiceUuid, IsTheFixedPrefixThenTheAppHashFromBlake3) {
  const std::string app_id = "live.example.app";
  const std::uint32_t sync_group = 7;
  // The hash, computed outside: the first four digest bytes big-endian, plus the sync group.
  const std::string digest = test_support::run_checked("printf %s " + test_support::shell_quote(app_id) +
                                                       " | b3sum --no-names --length 4");
  // Eight hex digits are the four digest bytes, most significant first. The later addition of the
  // sync group is done in 32 bits and wraps, so a head of ffffffff plus 7 would print as 00000006.
  const auto head = static_cast<std::uint32_t>(std::stoul(digest.substr(0, 8), nullptr, 16));
  // Eight digits and the terminating null; %08x keeps leading zeros, without which the UUID text
  // would come out short.
  char expected_hash[9];
  std::snprintf(expected_hash, sizeof expected_hash, "%08x", head + sync_group);

  const auto uuid = service_uuid(transports::AppName(app_id, sync_group));
  // The last UUID group has twelve digits: 6378 closes the fixed prefix and the eight hash digits
  // follow it.
  EXPECT_EQ(uuid_text(uuid), std::string("331dcaa1-3995-83e8-090a-6378") + expected_hash);
}

TEST(DeviceId, ShowsAsAHyphenatedUuid) {
  DeviceId id;
  // Byte i becomes i * 0x11, from 0x00 up to 0xFF at i = 15. All sixteen bytes differ, so a
  // swapped or dropped byte, or a misplaced hyphen, would change the text.
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(i * 0x11);
  EXPECT_EQ(id.display(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(id.debug(), "DeviceId(00112233-4455-6677-8899-aabbccddeeff)");
}

TEST(HostResults, CrossTheBoundaryAsTheHostCountsThem) {
  using SK = L2capSendResult::Kind;
  using RK = L2capReadResult::Kind;
  struct Send {
    std::int32_t host;
    std::size_t offered;
    L2capSendResult want;
  };
  // The limit itself is accepted: 10 of 10 is Sent, 11 of 10 is Failed. The value -2 is an
  // ordinary failure when sending, although it means "nothing available" when reading.
  for (const Send& c : {Send{5, 10, {SK::Sent, 5}}, Send{10, 10, {SK::Sent, 10}}, Send{0, 10, {SK::WouldBlock, 0}},
                        Send{-1, 10, {SK::Failed, 0}}, Send{-2, 10, {SK::Failed, 0}},
                        // More than was offered cannot be true: the channel is failed, not skipped.
                        Send{11, 10, {SK::Failed, 0}}}) {
    EXPECT_EQ(L2capSendResult::from_host(c.host, c.offered), c.want) << c.host;
  }
  struct Read {
    std::int32_t host;
    std::size_t room;
    L2capReadResult want;
  };
  // Only -2 means WouldBlock; its neighbours -1 and -3 both fail. A count of 0 stays a successful
  // Read, and 9 bytes in a room of 8 fail.
  for (const Read& c : {Read{7, 8, {RK::Read, 7}}, Read{0, 8, {RK::Read, 0}}, Read{-2, 8, {RK::WouldBlock, 0}},
                        Read{-1, 8, {RK::Failed, 0}}, Read{-3, 8, {RK::Failed, 0}}, Read{9, 8, {RK::Failed, 0}}}) {
    EXPECT_EQ(L2capReadResult::from_host(c.host, c.room), c.want) << c.host;
  }
  EXPECT_EQ(GattSendResult::from_bits(0x0101), (GattSendResult{true, true}));
  EXPECT_EQ(GattSendResult::from_bits(0x0100), (GattSendResult{false, true}));
  EXPECT_EQ(GattSendResult::from_bits(0x0001), (GattSendResult{true, false}));
  // Bits 1 to 7 are set but neither bit 0 nor bit 8, so both flags stay false: other bits are
  // ignored rather than taken as "non-zero means written".
  EXPECT_EQ(GattSendResult::from_bits(0x00FE), (GattSendResult{false, false}));
  EXPECT_EQ((GattSendResult{true, true}).bits(), 0x0101);

  EXPECT_EQ(gatt_status_from_host(-1), std::nullopt);
  EXPECT_EQ(gatt_status_from_host(19), 19);
  EXPECT_EQ(rssi_from_host(-60.5F), -60.5F);
  // The upper limit is inclusive: 20.0 is still a reading, and 20.5 is the first value here to
  // count as unknown.
  EXPECT_EQ(rssi_from_host(20.0F), 20.0F);
  EXPECT_EQ(rssi_from_host(20.5F), std::nullopt);
  EXPECT_EQ(rssi_from_host(std::numeric_limits<float>::quiet_NaN()), std::nullopt);
  EXPECT_EQ(send_type_from_u32(1), SendType::Data);
  EXPECT_EQ(send_type_from_u32(2), SendType::Control);
  EXPECT_EQ(send_type_from_u32(3), std::nullopt);
  EXPECT_EQ(link_state_from_u32(3), LinkState::Disconnecting);
  // 3 is the last link state, so 4 is the first code that must be refused instead of cast.
  EXPECT_EQ(link_state_from_u32(4), std::nullopt);
}

// Status 19 alone yields PeerTerminated; another status such as 8 and a missing status both yield
// the general failure. The kind must survive conversion to the framework's error, and none of the
// three cases may be reported there as permanent.
TEST(BleConnectError, StatusNineteenBeforeEstablishmentMeansThePeerEndedIt) {
  struct Case {
    GattStatus status;
    BleConnectError::Kind kind;
    std::string text;
  };
  for (const Case& c : {Case{19, BleConnectError::Kind::PeerTerminated,
                             "BLE peer deliberately terminated the connection (GATT status=19)"},
                        Case{8, BleConnectError::Kind::FailedToConnect, "BLE failed to connect"},
                        Case{std::nullopt, BleConnectError::Kind::FailedToConnect, "BLE failed to connect"}}) {
    const auto e = BleConnectError::from_status(c.status);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.message(), c.text);
    const auto framework = e.into_connect_error();
    EXPECT_EQ(framework.is_peer_terminated(), c.kind == BleConnectError::Kind::PeerTerminated);
    EXPECT_FALSE(framework.is_permanent_failure());
  }
  EXPECT_EQ(BleConnectError(BleConnectError::Kind::PeerTerminated).debug(), "PeerTerminated");
}

TEST(ExtractAnnounce, FindsTheAnnounceWhereTheHostPutIt) {
  using Bytes = std::optional<std::vector<std::uint8_t>>;
  // Builds manufacturer data as a host passes it with the company flag set: two id bytes, then the
  // announce text.
  auto with_company = [](std::uint8_t lo, std::uint8_t hi, std::string_view text) {
    std::vector<std::uint8_t> v{lo, hi};
    v.insert(v.end(), text.begin(), text.end());
    return v;
  };
  struct Case {
    const char* what;
    Bytes manufacturer;
    bool company_flag;
    Bytes name;
    std::optional<std::string> want;
  };
  // Manufacturer data is preferred and the name is the fallback. With the flag set, the first two
  // bytes must be 00 00 and are cut off; another id, or fewer than two bytes, falls back to the
  // name. An own id with nothing after it gives an empty announce, which differs from no announce.
  // In the last row the literal is split before "b" because a hex escape would otherwise take that
  // letter as another digit.
  const Case cases[] = {
      {"own company id", with_company(0x00, 0x00, "announce"), true, bytes_of("name"), "announce"},
      {"another company", with_company(0x4C, 0x00, "announce"), true, bytes_of("name"), "name"},
      {"no company id in the data", bytes_of("whole"), false, bytes_of("name"), "whole"},
      {"one byte with the flag", std::vector<std::uint8_t>{0x00}, true, bytes_of("name"), "name"},
      {"own id and nothing after", with_company(0x00, 0x00, ""), true, bytes_of("name"), ""},
      {"only a name", std::nullopt, true, bytes_of("name"), "name"},
      {"nothing at all", std::nullopt, false, std::nullopt, std::nullopt},
      {"another company and no name", with_company(0x01, 0x00, "x"), true, std::nullopt, std::nullopt},
      {"invalid UTF-8 is replaced", std::nullopt, false, std::vector<std::uint8_t>{'a', 0xFF, 'b'}, "a\xEF\xBF\xBD" "b"},
  };
  for (const Case& c : cases) {
    // The span points into the vector held by the case, so the parameter is a reference; a copy
    // would be gone before the span is read.
    auto view = [](const Bytes& b) {
      return b ? std::optional<std::span<const std::uint8_t>>(*b) : std::nullopt;
    };
    EXPECT_EQ(extract_announce_string(view(c.manufacturer), c.company_flag, view(c.name)), c.want) << c.what;
  }
}

// Central and peripheral events travel through one channel and share one numbering: HandleReleased
// is 9 and CentralFinishedConnecting is 10. Events must come out in the order they were posted,
// since the kinds are compared in sequence.
TEST(HostEvents, CarryTheirKindAsTheirPlaceInTheEnumeration) {
  auto [tx, rx] = host_event_channel();
  DeviceId id;
  id.bytes[0] = 9;
  EXPECT_TRUE(post(tx, CentralEvent{ScanningStateChanged{}}));
  EXPECT_TRUE(post(tx, CentralEvent{ReceivedFromPeripheral{SendType::Control, id, {1, 0}}}));
  EXPECT_TRUE(post(tx, CentralEvent{HandleReleased{}}));
  EXPECT_TRUE(post(tx, PeripheralEvent{CentralFinishedConnecting{true, 185, id, bytes_of("a")}}));
  const std::uint32_t kinds[] = {0, 3, 9, 10};
  for (auto want : kinds) {
    auto e = rx.try_recv();
    // ASSERT rather than EXPECT, because the next line dereferences the event.
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind(), want);
  }
}

TEST(HostEvents, APostAfterTheTransportWentIsRefusedNotFatal) {
  // Moving the receiver into an inner scope destroys it there while the sender lives on, so the
  // post meets a closed channel and must return false.
  auto [tx, rx] = host_event_channel();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(post(tx, CentralEvent{TestFlush{true}}));
}

TEST(BleMetrics, RecordUnderTheirLabels) {
  // Has to exist before the first record call, as the counters below are read from it.
  zelto::metrics::testing::InstalledRegistry registry;
  transport_ble::ble_metrics::record_disconnect(transport_ble::ble_metrics::DisconnectKind::GattErrorPreEstablish);
  transport_ble::ble_metrics::record_connection_attempt(transport_ble::ble_metrics::AttemptOutcome::Established,
                                                    std::chrono::milliseconds(30));
  // Passes no duration, so the latency histogram ends with one entry although two attempts were
  // recorded.
  transport_ble::ble_metrics::record_connection_attempt(transport_ble::ble_metrics::AttemptOutcome::TimedOut);
  transport_ble::ble_metrics::record_negotiated_mtu(185);
  EXPECT_EQ(registry.counter("zelto.transport.ble.disconnects", {{"kind", "gatt_error_pre_establish"}}), 1u);
  EXPECT_EQ(registry.counter("zelto.transport.ble.connection_attempts", {{"outcome", "established"}}), 1u);
  EXPECT_EQ(registry.counter("zelto.transport.ble.connection_attempts", {{"outcome", "timed_out"}}), 1u);
  EXPECT_EQ(registry.histogram_count("zelto.transport.ble.negotiated_mtu_bytes"), 1u);
  // Only an established attempt has a latency.
  EXPECT_EQ(registry.histogram_count("zelto.transport.ble.connection_establishment_latency_secs"), 1u);
  const auto buckets = zelto::metrics::histogram_buckets_for("zelto.transport.ble.negotiated_mtu_bytes");
  ASSERT_TRUE(buckets.has_value());
  EXPECT_EQ(buckets->size(), 18u);
  EXPECT_DOUBLE_EQ(buckets->front(), 0.99);
}

}  // namespace
}  // namespace zelto::transport_ble
