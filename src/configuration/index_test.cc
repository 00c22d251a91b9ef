/*
 * Checks the real parameter catalogue and the record and merge code it is built from. Most tests
 * look up declared parameters and compare their defaults, type names and accepted values with
 * tables written out here, so a changed declaration has to be matched by a changed row or count.
 * The tests of replacement, invalid defaults and merging make their own small inputs instead. The
 * shared catalogue is only read, so the tests do not depend on their order.
 */
#include "configuration/index.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "shutdown/test_support.h"

namespace zelto::configuration {
namespace {

// The totals are fixed numbers: adding, removing, hiding or renaming a parameter may change
// several of them. A duplicate name in the declarations would also show here, since the later
// record replaces the earlier one and the size falls short.
TEST(ParameterIndex, CountsMatchTheDeclarations) {
  const auto& index = parameter_index();
  EXPECT_EQ(index.size(), 422u);
  std::size_t hidden = 0, merging = 0, a_to_l = 0;
  std::set<std::string_view> hidden_names;
  for (const auto& [name, record] : index) {
    // The map key is stored apart from the record's own name, so the two are compared.
    EXPECT_EQ(name, record.name);
    if (record.hidden) {
      ++hidden;
      hidden_names.insert(name);
    }
    if (record.merge) ++merging;
    // Compares the first byte only, which splits the names into two halves and narrows down where
    // a miscount lies.
    if (name[0] <= 'l') ++a_to_l;
  }
  EXPECT_EQ(hidden, 21u);
  EXPECT_EQ(merging, 2u);
  EXPECT_EQ(a_to_l, 171u);
  // A parameter hidden by mistake fails here with its name, where the count alone would only be
  // off by one.
  for (auto name : hidden_names) {
    EXPECT_TRUE(name == "bounded_time" || name.starts_with("param_") || name.starts_with("test_")) << name;
  }
  // Together with the count of two above, these lines pin down exactly which parameters merge; all
  // others have a null merge function.
  EXPECT_NE(find_parameter("zql_request_history_qualifiers")->merge, nullptr);
  EXPECT_NE(find_parameter("param_merge_map")->merge, nullptr);
  EXPECT_FALSE(find_parameter("example_parameter")->hidden);
}

// Validating a stored default a second time must give an equal result, so a validator that changes
// its input must leave its own output unchanged.
TEST(ParameterIndex, EveryDefaultPassesItsOwnValidator) {
  for (const auto& [name, record] : parameter_index()) {
    // The value is passed by copy, so the shared record stays as it is.
    auto again = record.validate_value(record.default_value.dynamic_value);
    ASSERT_TRUE(again.has_value()) << name << ": " << again.error();
    EXPECT_EQ(*again, record.default_value) << name;
    EXPECT_EQ(record.default_value.valid_for_type_id, record.type_id);
    EXPECT_EQ(record.default_value.valid_for_type_name, record.type_name);
  }
}

// Neither case nor a trailing space is forgiven in a parameter's name, although several parameters
// ignore case in their values.
TEST(ParameterIndex, LookupIsExact) {
  EXPECT_NE(find_parameter("bounded_time"), nullptr);
  EXPECT_EQ(find_parameter("Bounded_time"), nullptr);
  EXPECT_EQ(find_parameter("bounded_time "), nullptr);
  EXPECT_EQ(find_parameter("BOUNDED_TIME"), nullptr);
}

TEST(ParameterIndex, ConcurrentFirstAccessSeesOneIndex) {
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates; no lock is needed. The joins come before the elements are read.
  std::vector<const ParameterIndex*> seen(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = &parameter_index(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

// One expected default: `debug` is the printed form of the typed value, `value` the form that is
// stored.
struct DefaultRow {
  std::string_view name;
  std::string_view debug;
  Value value;
  std::string_view type_name;
};

// The printed and the stored form differ for types with a unit or with named values: 250
// milliseconds print as Milliseconds(250) but are stored as the bare number 250, and the action
// printed as Reject is stored as 0. The number alone does not tell the unit, which is why the type
// name is checked as well.
TEST(ParameterIndex, DefaultsAndTheirPrintedForms) {
  const DefaultRow rows[] = {
      {"debug_socket", "\"\"", Value(""), "std::string"},
      {"attachments_want_min_backoff_ms", "Milliseconds(250)", Value::u64(250), "zelto_configuration::types::Milliseconds"},
      {"babel_ihu_expiry_factor", "4.0", Value::f64(4.0), "f64"},
      {"metrics_exporter_onfile_histogram_summary_min_value", "1e-9", Value::f64(1e-9), "f64"},
      {"metrics_exporter_onfile_histogram_summary_alpha", "0.0001", Value::f64(0.0001), "f64"},
      {"mesh_chooser_at_capacity_action", "Reject", Value::u64(0), "zelto_configuration::types::AtCapacityAction"},
      {"transports_wifi_aware_background_mode", "Off", Value::u64(2), "zelto_configuration::types::TransportWifiAwareBackgroundMode"},
      {"sqlite3_busy_timeout_secs", "Seconds(60)", Value::u64(60), "zelto_configuration::types::Seconds"},
      {"example_parameter", "42", Value::u64(42), "u64"},
      {"example_bool_parameter", "true", Value(true), "bool"},
      {"multicast_node_id", "4294967295", Value::u64(4294967295u), "u64"},
      {"multicast_tx_cache_count_max", "32000", Value::u64(32000), "u64"},
      {"multicast_discovery_interval_secs", "Milliseconds(3000)", Value::u64(3000), "zelto_configuration::types::Milliseconds"},
      {"metrics_exporter_onfile_max_files", "18446744073709551615", Value::u64(18446744073709551615u), "usize"},
      {"tombstone_ttl_hours", "Hours(168)", Value::u64(168), "zelto_configuration::types::Hours"},
      {"rotating_log_file_max_size_mb", "Megabytes(1)", Value::u64(1), "zelto_configuration::types::Megabytes"},
      {"zql_default_directives", "{}", Value::object(), "std::map<std::string, zelto::types::Value>"},
      {"propagation_trace_auto_trace_collections", "[]", Value::array(), "std::vector<std::string>"},
  };
  for (const auto& row : rows) {
    const auto* r = find_parameter(row.name);
    // Stops the test at an unknown name, since the next lines go through the pointer.
    ASSERT_NE(r, nullptr) << row.name;
    EXPECT_EQ(r->default_debug, row.debug) << row.name;
    EXPECT_EQ(r->default_value.dynamic_value, row.value) << row.name;
    EXPECT_EQ(r->type_name, row.type_name) << row.name;
  }
}

// One value offered to a parameter's validator, and whether it should pass.
struct BoundRow {
  std::string_view name;
  Value value;
  bool accepted;
};

// Most rows come in pairs on either side of a limit: `bounded_time` takes 1 and 5 but refuses 0
// and 6, and `babel_route_request_factor` takes 0.999 but refuses 1.0. Other rows are about type:
// `multicast_backoff_factor` refuses the whole number 6, although 6 lies within its limits,
// because it is not stored as a floating-point value. Word values ignore case but must match in
// full, so "PULL" passes while "pul" and " pull" do not.
TEST(ParameterIndex, DeclaredBounds) {
  const BoundRow rows[] = {
      {"bounded_time", Value::u64(1), true},
      {"bounded_time", Value::u64(5), true},
      {"bounded_time", Value::u64(0), false},
      {"bounded_time", Value::u64(6), false},
      {"attachments_availability_filter_enabled", Value::u64(0), true},
      {"attachments_availability_filter_enabled", Value::u64(1), true},
      {"attachments_availability_filter_enabled", Value::u64(2), false},
      // Zero re-runs a live query at each commit that concerns it, for hosts that want the latency.
      {"live_query_coalesce_delay_ms", Value::u64(0), true},
      {"live_query_coalesce_delay_ms", Value::u64(8), true},
      {"babel_route_request_factor", Value::f64(0.0), true},
      {"babel_route_request_factor", Value::f64(0.999), true},
      {"babel_route_request_factor", Value::f64(1.0), false},
      {"diffcaster_initial_verify_mode", Value("pull"), true},
      {"diffcaster_initial_verify_mode", Value("PULL"), true},
      {"diffcaster_initial_verify_mode", Value("Sync"), true},
      {"diffcaster_initial_verify_mode", Value("pul"), false},
      {"diffcaster_initial_verify_mode", Value(" pull"), false},
      {"diffcaster_initial_verify_mode", Value::u64(1), false},
      {"reaper_preferred_hour", Value::u64(0), true},
      {"reaper_preferred_hour", Value::u64(23), true},
      {"reaper_preferred_hour", Value::u64(24), false},
      {"multicast_grtt_estimate_ms", Value::u64(10), true},
      {"multicast_grtt_estimate_ms", Value::u64(29999), true},
      {"multicast_grtt_estimate_ms", Value::u64(9), false},
      {"multicast_grtt_estimate_ms", Value::u64(30000), false},
      {"multicast_backoff_factor", Value::f64(1.0), true},
      {"multicast_backoff_factor", Value::f64(19.5), true},
      {"multicast_backoff_factor", Value::f64(0.5), false},
      {"multicast_backoff_factor", Value::f64(20.0), false},
      {"multicast_backoff_factor", Value::u64(6), false},
      {"max_open_remote_query_requests", Value::u64(0), true},
      {"max_open_remote_query_requests", Value::u64(536870911), true},
      {"max_open_remote_query_requests", Value::u64(536870912), false},
      {"transports_udp_port", Value::u64(65535), true},
      {"transports_udp_port", Value::u64(65536), false},
      {"multicast_norm_debug_level", Value::u64(8), false},
      {"sqlite3_journal_mode", Value("wal"), true},
      {"sqlite3_journal_mode", Value("Truncate"), true},
      {"sqlite3_journal_mode", Value("WALL"), false},
      {"store_backend_type", Value("sqlite"), false},
      {"store_backend_type", Value("in_memory"), false},
      {"store_backend_type", Value("IN-MEMORY"), true},
      {"tombstone_ttl_hours", Value::u64(5124095576029u), true},
      {"tombstone_ttl_hours", Value::u64(5124095576030u), false},
      {"example_parameter", Value::i64(-5), false},
      {"example_parameter", Value(), false},
  };
  for (const auto& row : rows) {
    const auto* r = find_parameter(row.name);
    ASSERT_NE(r, nullptr) << row.name;
    // Compares the outcome with the expectation, so rows that should be refused are checked as
    // strictly as those that should pass.
    EXPECT_EQ(r->validate_value(row.value).has_value(), row.accepted) << row.name << " " << row.value;
  }
}

TEST(ParameterIndex, StructuredValidators) {
  // Builds an object value from key and value pairs. The pair type has a const key because that is
  // the element type the initialiser list needs.
  auto obj = [](std::initializer_list<std::pair<const std::string, Value>> entries) {
    return Value(types::ValueObject(entries));
  };
  const auto* q = find_parameter("zql_request_history_qualifiers");
  // An empty object passes because no qualifier is required, and the unlisted key "comment" in the
  // next check is let through.
  EXPECT_TRUE(q->validate_value(Value::object()).has_value());
  EXPECT_TRUE(q->validate_value(obj({{"request_type", Value::array({Value("SDK"), Value("internal")})},
                                     {"threshold", Value::u64(500)},
                                     {"comment", Value("ignored")}}))
                  .has_value());
  // A null under an optional key counts as if the key were absent; the whole-number check is not
  // applied to it.
  EXPECT_TRUE(q->validate_value(obj({{"threshold", Value()}})).has_value());
  const std::string request_type_message =
      "\"request_type\" may only be a string or an array of strings from the list: \"SDK\", \"observer\", "
      "\"http_api\" or \"internal\"";
  // The words for "request_type" are matched with their case, so "sdk" is refused. The full error
  // is compared here, parameter name included.
  auto e = q->validate_value(obj({{"request_type", Value("sdk")}}));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), Error::validation("zql_request_history_qualifiers", request_type_message));
  // One wrong element is enough to refuse the array, and the reason is the same message as for a
  // wrong string, not one about the element.
  e = q->validate_value(obj({{"request_type", Value::array({Value("SDK"), Value::u64(1)})}}));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().reason(), request_type_message);
  e = q->validate_value(obj({{"threshold", Value::f64(1.5)}}));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().reason(), "\"threshold\" must be a whole number (of milliseconds)");
  e = q->validate_value(obj({{"failed", Value("true")}}));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().reason(), "\"failed\" must be a boolean");

  const auto* peers = find_parameter("transports_discovered_peers");
  auto peer = [&](std::initializer_list<std::pair<const std::string, Value>> entries) {
    return Value::array({obj(entries)});
  };
  // "Force" passes in another case than the declared "force", and a null "type" passes because
  // that key is optional.
  EXPECT_TRUE(peers->validate_value(peer({{"address", Value("tcp://10.0.0.1:4040")}, {"type", Value("Force")}})));
  EXPECT_TRUE(peers->validate_value(peer({{"address", Value("ws://h")}, {"type", Value()}})));
  // Here the reasons come from the map validator itself, as no fixed message is wrapped around it.
  e = peers->validate_value(peer({{"type", Value("force")}}));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().reason(), "Required key \"address\" is missing");
  EXPECT_FALSE(peers->validate_value(peer({{"address", Value("not a url")}})));
  e = peers->validate_value(peer({{"address", Value("ws://h")}, {"extra", Value::u64(1)}}));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().reason(), "Key \"extra\" is not allowed");

  const auto* scopes = find_parameter("user_collection_sync_scopes");
  // The first two keys differ by one underscore: only the double prefix is refused. The last two
  // keep a good key and vary the value, once with an unknown word and once with a number.
  EXPECT_FALSE(scopes->validate_value(obj({{"__x", Value("AllPeers")}})));
  EXPECT_TRUE(scopes->validate_value(obj({{"_x", Value("localpeeronly")}})));
  EXPECT_FALSE(scopes->validate_value(obj({{"x", Value("Nobody")}})));
  EXPECT_FALSE(scopes->validate_value(obj({{"x", Value::u64(1)}})));

  const auto* collections = find_parameter("propagation_trace_auto_trace_collections");
  EXPECT_TRUE(collections->validate_value(Value::array()));
  EXPECT_TRUE(collections->validate_value(Value::array({Value("tasks")})));
  e = collections->validate_value(Value::array({Value::u64(1)}));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), Error::validation("propagation_trace_auto_trace_collections",
                                         "every entry must be a string naming a collection"));
}

// The type check comes before the validator: a bool is refused for a duration parameter with an
// error of its own kind, whatever its value. A matching type goes through the stored form and
// comes back typed, so 7 milliseconds return with a count of 7.
TEST(ParameterIndex, TypedValidation) {
  const auto* r = find_parameter("example_duration_parameter");
  auto e = r->validate<bool>(true);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), Error::type_mismatch(
                           "Erroneously trying to coerce parameter example_duration_parameter of type "
                           "zelto_configuration::types::Milliseconds into a concrete value of type bool. This is "
                           "likely a bug in Zelto. Please report it!"));
  auto ok = r->validate(Milliseconds{7});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->count, 7u);
  // Nine lies above the limit of 5 for this parameter. Only the refusal is checked, not its
  // message.
  EXPECT_FALSE(find_parameter("bounded_time")->validate(Seconds{9}));
}

// Both records use the key "x", so the size stays 1 and the second default, 2, is the one found.
TEST(ParameterIndex, LaterDeclarationReplacesEarlier) {
  ParameterIndex index;
  index.insert(ParameterIndexRecord::make<std::uint64_t>("x", 1, AnyValidator{}, nullptr, false));
  index.insert(ParameterIndexRecord::make<std::uint64_t>("x", 2, AnyValidator{}, nullptr, true));
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(index.find("x")->default_value.dynamic_value, Value::u64(2));
}

// The statement runs in a child process, because the constructor panics as soon as the default 5
// fails the range from 10 to 20. The parentheses in the expected text are escaped because it is a
// regular expression.
TEST(ParameterIndexDeathTest, InvalidDefaultEndsTheProcess) {
  EXPECT_DEATH(
      (void)ParameterIndexRecord::make<std::uint64_t>(
          "x", 5, RangeValidator{Bound::included(Value::u64(10)), Bound::included(Value::u64(20))}, nullptr, false),
      "parameter validation for x failed: value U64\\(5\\) is outside of acceptable range");
}

// A record's shutdown walks its seven declared fields, validator and default included, and none
// of them has anything to wait for.
TEST(ParameterIndex, EveryRecordShutsDownAtOnce) {
  for (const auto& [name, record] : parameter_index()) {
    // Declared before the operation that uses it, so it is destroyed after it. Each record gets a
    // fresh one.
    boost::asio::io_context ctx;
    shutdown::testing::Driven op(ctx, record.shutdown());
    // A single poll has to finish the shutdown; a field that waited for something would fail here.
    ASSERT_TRUE(op.poll()) << name;
    shutdown::Residue residue = op.take();
    const auto* fields = residue.peek<shutdown::CompositeResidue>();
    ASSERT_NE(fields, nullptr) << name;
    EXPECT_EQ(fields->parts.size(), 7u) << name;
  }
}

// "b" is in both objects and takes the new value 3, "a" is kept, and "d" arrives as a stored null.
// In the last two checks one side is not an object, so the update is returned whole and nothing of
// the current value remains.
TEST(MergeObjectShallow, MergesOneLevel) {
  types::ValueObject a{{"a", Value::u64(1)}, {"b", Value::u64(2)}};
  types::ValueObject b{{"b", Value::u64(3)}, {"c", Value::u64(4)}, {"d", Value()}};
  types::ValueObject want{{"a", Value::u64(1)}, {"b", Value::u64(3)}, {"c", Value::u64(4)}, {"d", Value()}};
  EXPECT_EQ(merge_object_shallow(Value(a), Value(b)), Value(want));
  EXPECT_EQ(merge_object_shallow(Value(a), Value::u64(1)), Value::u64(1));
  EXPECT_EQ(merge_object_shallow(Value::u64(1), Value(b)), Value(b));
}

}  // namespace
}  // namespace zelto::configuration
