/*
 * Drives service registration through the backend against a scripted daemon that records the
 * requests it gets and replays chosen answers. The tests cover three stages: what is sent and how
 * acceptance is reported, what is released when starting fails, and which later failures end the
 * stream. Expected record data comes from dnspython, so the encoder is not checked against itself.
 * Each case builds a new daemon and backend, which keeps request counts and connection numbers
 * independent between cases.
 */
#include "discovery_mdns/system/registrar.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <string>
#include <vector>

#include "discovery_mdns/system/scripted_dns_sd.h"
#include "discovery_mdns/system/system_dns_sd.h"
#include "logging/test_sink.h"
#include "metrics/test_registry.h"
#include "runtime/test_util.h"
#include "test_support/hex.h"
#include "test_support/run.h"

namespace zelto::discovery_mdns::system {
namespace {

using boost::asio::ip::make_address;
using platform::ServiceInfo;
using platform::TransportCondition;
using testing::ScriptedDnsSd;
using Call = ScriptedDnsSd::Call;
using zelto::metrics::testing::InstalledRegistry;

// Builds the service the tests publish. The values matter to the expectations: the type name
// "_http-alt._tcp.local.", the host name and port 4000 are repeated literally in the checks below.
ServiceInfo service(std::vector<boost::asio::ip::address> addrs = {}, bool awdl = false) {
  ServiceInfo s;
  s.instance_name = awdl ? "zeltoawdl0f1e2d3c_announce" : "zelto0f1e2d3c_announce";
  s.host_name = "zeltoannounce.local.";
  s.ip_addrs = std::move(addrs);
  s.port = 4000;
  s.service_name = "_http-alt";
  s.protocol = "_tcp";
  s.domain = "local";
  s.is_awdl = awdl;
  return s;
}

// The wire form of a name, and of SRV data, as dnspython writes them.
std::string oracle_name(const std::string& name) {
  return test_support::run_python("import sys, dns.name\nprint(dns.name.from_text(sys.argv[1]).to_wire().hex())",
                                  test_support::shell_quote(name));
}
std::string oracle_srv(const std::string& text) {
  return test_support::run_python(
      "import sys, dns.rdata, dns.rdataclass, dns.rdatatype\n"
      "print(dns.rdata.from_text(dns.rdataclass.IN, dns.rdatatype.SRV, sys.argv[1]).to_wire().hex())",
      test_support::shell_quote(text));
}
std::string oracle_txt(const std::string& text) {
  return test_support::run_python(
      "import sys, dns.rdata, dns.rdataclass, dns.rdatatype\n"
      "print(dns.rdata.from_text(dns.rdataclass.IN, dns.rdatatype.TXT, sys.argv[1]).to_wire().hex())",
      test_support::shell_quote(text));
}
// Python's print ends its output with a newline, so the hex text needs one too before the two are
// compared.
std::string hex_line(const std::vector<std::uint8_t>& bytes) { return test_support::hex(bytes) + "\n"; }

class Registration : public ::testing::Test {
 protected:
  // The body is a capturing lambda that is a coroutine, so its captures live in the lambda object
  // and not in the coroutine frame. Keeping it as a parameter holds it alive until block_on has
  // finished the task.
  template <class F>
  void run(F body) {
    rt.block_on(body());
  }

  runtime::Runtime rt = runtime::testing::make_runtime(2);
};

// Checks the requests in the order they were sent, then the conditions and finally the release of
// the connection. The second case lists fe80::1 twice, so it also fixes that a repeated address is
// sent again and that the address order is kept.
TEST_F(Registration, SendsOneRecordPerPartThenOkForEachAcceptedRecord) {
  struct Case {
    const char* what;
    ServiceInfo info;
    std::optional<std::uint32_t> interface;
    ApiFlags base;
    std::vector<std::uint16_t> types;
  };
  const std::vector<Case> cases = {
      {"lan, no addresses, any interface", service(), std::nullopt, 0, {kTypePtr, kTypeSrv, kTypeTxt}},
      {"awdl, both families, one interface",
       service({make_address("fe80::1"), make_address("127.0.0.3"), make_address("fe80::1")}, true), 7,
       kAwdlFlags, {kTypePtr, kTypeSrv, kTypeTxt, kTypeAaaa, kTypeA, kTypeAaaa}},
  };
  for (const auto& c : cases) {
    ScriptedDnsSd daemon;
    SystemDnsSd backend(daemon.api());
    std::optional<transports::Interface> interface;
    if (c.interface) interface = transports::Interface{"en0", *c.interface, {}};
    run([&]() -> runtime::Task<void> {
      auto stream = co_await backend.register_service(interface, c.info);
      EXPECT_TRUE(stream.has_value()) << c.what;
      // The ASSERT macros contain a plain return, which a coroutine does not allow. Checks that
      // later lines depend on are therefore an EXPECT followed by co_return.
      if (!stream) co_return;
      const auto requests = daemon.requests();
      // One request creates the connection and the rest are records: 4 requests for the case
      // without addresses, 7 for the one with three.
      EXPECT_EQ(requests.size(), 1 + c.types.size()) << c.what;
      if (requests.size() != 1 + c.types.size()) co_return;
      EXPECT_EQ(requests[0].call, Call::CreateConnection);
      const std::string full = c.info.instance_name + "._http-alt._tcp.local.";
      for (std::size_t i = 0; i < c.types.size(); ++i) {
        const auto& r = requests[i + 1];
        SCOPED_TRACE(std::string(c.what) + ", record " + std::to_string(i));
        EXPECT_EQ(r.call, Call::RegisterRecord);
        EXPECT_EQ(r.rrtype, c.types[i]);
        EXPECT_EQ(r.rrclass, kClassIn);
        EXPECT_EQ(r.ttl, 0u);
        // No interface is expected to reach the daemon as index 0, which DNS-SD takes as any
        // interface.
        EXPECT_EQ(r.interface_index, c.interface.value_or(0));
        const bool unique = r.rrtype == kTypeSrv || r.rrtype == kTypeTxt;
        // SRV and TXT belong to this instance alone and are unique; PTR and address records may
        // have several owners and are shared. The AWDL flags come on top in the second case.
        EXPECT_EQ(r.flags, c.base | (unique ? kFlagUnique : kFlagShared) | kFlagForceMulticast);
        switch (r.rrtype) {
          case kTypePtr:
            EXPECT_EQ(r.names[0], "_http-alt._tcp.local.");
            EXPECT_EQ(hex_line(r.rdata), oracle_name(full));
            break;
          case kTypeSrv:
            EXPECT_EQ(r.names[0], full);
            EXPECT_EQ(hex_line(r.rdata), oracle_srv("0 0 4000 zeltoannounce.local."));
            break;
          case kTypeTxt:
            EXPECT_EQ(r.names[0], full);
            EXPECT_EQ(hex_line(r.rdata), oracle_txt("\"\""));
            break;
          default: {
            EXPECT_EQ(r.names[0], "zeltoannounce.local.");
            // The PTR, SRV and TXT records take positions 0 to 2, so record 3 carries the first
            // address.
            const auto& ip = c.info.ip_addrs[i - 3];
            std::vector<std::uint8_t> bytes;
            if (ip.is_v6()) {
              const auto b = ip.to_v6().to_bytes();
              bytes.assign(b.begin(), b.end());
            } else {
              const auto b = ip.to_v4().to_bytes();
              bytes.assign(b.begin(), b.end());
            }
            EXPECT_EQ(r.rdata, bytes);
          }
        }
      }
      // The daemon's verdicts come in any order, several at once; each accepted record is one Ok.
      const int connection = requests[0].id;
      // Answers go out last record first, and all of them before the first poll. The stream must
      // still give one Ok per record, whatever the order and however many wait at once.
      for (int i = static_cast<int>(c.types.size()) - 1; i >= 0; --i) daemon.record_reply(connection, i, 0);
      for (std::size_t i = 0; i < c.types.size(); ++i) {
        EXPECT_EQ(co_await stream->next(), TransportCondition::Ok) << c.what;
      }
      // Guards the rule that the connection is processed only when its socket is readable.
      EXPECT_EQ(daemon.speculative_processing(), 0);
      EXPECT_TRUE(daemon.alive(connection));
      // Assigning an error destroys the stream held by the expected, which is the drop under test.
      stream = std::unexpected(SystemDnsSdError{});
      // Dropping the stream withdraws every record with the connection.
      EXPECT_EQ(daemon.deallocations(connection), 1) << c.what;
      EXPECT_FALSE(daemon.registered_at_deallocation(connection)) << c.what;
    });
  }
}

// Stops creation at different stages and checks the error, how far the requests got and that a
// connection that was opened is released once.
TEST_F(Registration, FailuresToStartReleaseWhatWasCreated) {
  struct Case {
    const char* what;
    ServiceInfo info;
    std::optional<std::pair<Call, ApiErrorCode>> refusal;
    RegistrarError::Kind kind;
    std::string text;
    std::size_t records_sent;
    bool connection_created;
  };
  ServiceInfo nul_host = service();
  // The explicit length of 14 is needed because a string built from the bare literal would stop at
  // the NUL after "zelto". The reported position, 5, is the index of that byte.
  nul_host.host_name = std::string("zelto\0x.local.", 14);
  ServiceInfo long_label = service();
  // One byte over the label limit. The PTR record is encoded first and holds the instance name, so
  // the attempt fails with a connection open but no record sent.
  long_label.instance_name = std::string(64, 'z');
  // The refused record counts as sent, since the daemon saw the call, but creation stops there, so
  // the count is 1 and not 3.
  const std::vector<Case> cases = {
      {"NUL in the host name", nul_host, std::nullopt, RegistrarError::Kind::FromVecWithNul,
       "data provided contains an interior nul byte at pos 5", 0, false},
      {"label over 63 bytes", long_label, std::nullopt, RegistrarError::Kind::Proto,
       "Failed to serialize a DNS record: ", 0, true},
      {"no daemon", service(), std::pair{Call::CreateConnection, -65563}, RegistrarError::Kind::DnsSd,
       "Encountered a DNS-SD error: `ServiceNotRunning`", 0, false},
      {"record refused", service(), std::pair{Call::RegisterRecord, -65540}, RegistrarError::Kind::DnsSd,
       "Encountered a DNS-SD error: `BadParam`", 1, true},
  };
  for (const auto& c : cases) {
    ScriptedDnsSd daemon;
    SystemDnsSd backend(daemon.api());
    if (c.refusal) daemon.fail_next(c.refusal->first, c.refusal->second);
    run([&]() -> runtime::Task<void> {
      auto stream = co_await backend.register_service(std::nullopt, c.info);
      EXPECT_FALSE(stream.has_value()) << c.what;
      if (stream) co_return;
      const auto& error = std::get<RegistrarError>(stream.error().error);
      EXPECT_EQ(error.kind, c.kind) << c.what;
      // Only the beginning is compared, because an encoding error continues with the encoder's own
      // reason.
      EXPECT_TRUE(stream.error().text().starts_with(c.text)) << c.what << ": " << stream.error().text();
      EXPECT_EQ(daemon.count(Call::RegisterRecord), c.records_sent) << c.what;
      // A refused attempt to connect is still a recorded call, so it counts as 1 although no
      // connection came of it.
      EXPECT_EQ(daemon.count(Call::CreateConnection), c.refusal && c.refusal->first == Call::CreateConnection
                                                          ? 1u
                                                          : (c.connection_created ? 1u : 0u))
          << c.what;
      // No record of the attempt stays: the connection, if one was made, is gone.
      if (c.connection_created) {
        // The daemon is new for this case, so its first connection has number 1.
        EXPECT_EQ(daemon.deallocations(1), 1) << c.what;
        EXPECT_FALSE(daemon.alive(1)) << c.what;
      }
    });
  }
}

// Sends one failure and one success through each stream. After a failure that does not end it, the
// stream must go on to deliver the success; after one that does, the next poll must report the end
// and free the connection.
TEST_F(Registration, FailuresAreReportedAndOnlyPermissionAndADeadConnectionEndTheStream) {
  struct Case {
    const char* what;
    bool awdl;
    bool from_processing;  // else through a record's callback
    ApiErrorCode code;
    std::string warning;   // the message, or the permission field's name
    const char* counter;
    bool ends;
  };
  // Failures arrive both through record callbacks and through processing, because the stream must
  // classify them by error and not by path: a missing declaration is tried both ways. The same
  // denial appears with and without AWDL, since the message differs.
  const std::vector<Case> cases = {
      {"conflict", false, false, -65548, "Encountered error in registration", "zelto.discovery.mdns.name_conflicts",
       false},
      {"other record error", false, false, -65540, "Encountered error in registration", nullptr, false},
      {"processing timed out", false, true, -65568, "Encountered error in registration", nullptr, false},
      {"denied", false, false, -65570, "USER_DENIED_PERMISSION_MESSAGE",
       "zelto.discovery.mdns.mdns_permission_failures", true},
      {"denied, awdl", true, false, -65570, "AWDL_USER_DENIED_PERMISSION_MESSAGE",
       "zelto.discovery.mdns.mdns_permission_failures", true},
      {"undeclared, awdl", true, true, -65555, "AWDL_MISSING_SERVICE_DECLARATION_MESSAGE",
       "zelto.discovery.mdns.mdns_permission_failures", true},
      {"undeclared", false, false, -65555, "MISSING_SERVICE_DECLARATION_MESSAGE",
       "zelto.discovery.mdns.mdns_permission_failures", true},
      {"defunct", false, true, -65569, "DNS-SD connection is defunct, subsystem restart required",
       "zelto.discovery.mdns.defunct_connection", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A registry for each case starts the counters afresh, so the expected value is exactly 1.
    InstalledRegistry registry;
    auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Warn);
    logging::ScopedSinks sinks(logging::installed_sinks_and(sink));
    ScriptedDnsSd daemon;
    SystemDnsSd backend(daemon.api());
    run([&]() -> runtime::Task<void> {
      auto stream = co_await backend.register_service(std::nullopt, service({}, c.awdl));
      EXPECT_TRUE(stream.has_value());
      if (!stream) co_return;
      if (c.from_processing) {
        daemon.process_fails(1, c.code);
      } else {
        daemon.record_reply(1, 0, c.code);
      }
      // Accepts a second record, which gives the non-ending cases an Ok to deliver after the
      // failure.
      daemon.record_reply(1, 1, 0);
      EXPECT_EQ(co_await stream->next(), TransportCondition::MdnsFailure);
      const auto events = sink->events();
      EXPECT_EQ(events.size(), 1u);
      if (events.size() == 1) {
        const auto& e = events[0];
        EXPECT_EQ(e.target, kSystemTarget);
        // Permission failures are logged with the message in a field named after it, the others
        // with the text as the event's message. The "_MESSAGE" ending in the table tells which
        // layout to check.
        const bool permission = c.warning.ends_with("_MESSAGE");
        EXPECT_EQ(e.fields.size(), 2u);
        if (e.fields.size() != 2) co_return;
        if (permission) {
          EXPECT_EQ(e.fields[0].name, "error");
          EXPECT_EQ(e.fields[1].name, c.warning);
          EXPECT_EQ(std::get<std::string>(e.fields[1].value),
                    permission_message(map_code(c.code).error(), c.awdl)->text);
        } else {
          EXPECT_EQ(e.message, c.warning);
          EXPECT_EQ(std::get<std::string>(e.fields[0].value),
                    "Encountered a DNS-SD error: `" + map_code(c.code).error().text() + "`");
          EXPECT_EQ(e.fields[1].name, "service_info");
        }
      }
      if (c.counter != nullptr) {
        EXPECT_EQ(registry.counter(c.counter), 1u);
      }
      for (const char* other : {"zelto.discovery.mdns.name_conflicts", "zelto.discovery.mdns.mdns_permission_failures",
                                "zelto.discovery.mdns.defunct_connection"}) {
        // Failures must not be counted under a wrong name. A counter that was never touched may be
        // absent, which value_or reads as zero.
        if (c.counter == nullptr || std::string_view(other) != c.counter) {
          EXPECT_FALSE(registry.counter(other).value_or(0) > 0) << other;
        }
      }
      if (c.ends) {
        // The connection goes with the poll after the last item, and the end stays.
        EXPECT_TRUE(daemon.alive(1));
        EXPECT_EQ(co_await stream->next(), std::nullopt);
        EXPECT_EQ(daemon.deallocations(1), 1);
        EXPECT_EQ(co_await stream->next(), std::nullopt);
      } else {
        EXPECT_EQ(co_await stream->next(), TransportCondition::Ok);
        EXPECT_TRUE(daemon.alive(1));
      }
    });
  }
}

}  // namespace
}  // namespace zelto::discovery_mdns::system
