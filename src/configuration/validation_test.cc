#include "configuration/validation.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "configuration/lowercase.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "types/value/value_json.h"

namespace zelto::configuration {
namespace {

TEST(Error, DisplayAndDebugForms) {
  struct Row {
    Error error;
    std::string_view display;
    std::string_view debug;
  };
  const Row rows[] = {
      {Error::serialization("bad"), "failed to deserialize value: bad", "Serialization(\"bad\")"},
      {Error::unknown_parameter("nope"), "unknown parameter 'nope'", "UnknownParameter(\"nope\")"},
      {Error::validation("p", "too big"), "parameter validation for p failed: too big", "Validation(\"p\", \"too big\")"},
      {Error::type_mismatch(""), "type error: ", "TypeMismatch(\"\")"},
      {Error::type_conversion("x"), "type conversion error: x", "TypeConversion(\"x\")"},
      {Error::config_file_read("a\"b\n"), "failed to read configuration file: a\"b\n", "ConfigFileRead(\"a\\\"b\\n\")"},
      {Error::config_file_write("w"), "failed to write configuration file: w", "ConfigFileWrite(\"w\")"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.to_string(), row.display);
    EXPECT_EQ(row.error.debug_string(), row.debug);
  }
}

AbstractValueValidator range(Bound lo, Bound hi) { return RangeValidator{std::move(lo), std::move(hi)}; }

TEST(Validation, TypeCheck) {
  struct Row {
    Value value;
    TypeId type;
    bool ok;
  };
  const Row rows[] = {
      {Value::u64(5), TypeId::Seconds, true},        {Value::u64(300), TypeId::U8, true},
      {Value::u64(1), TypeId::AtCapacityAction, true}, {Value::f64(5.0), TypeId::Seconds, false},
      {Value::i64(-1), TypeId::Seconds, false},      {Value::u64(1), TypeId::F64, false},
      {Value::f64(1.0), TypeId::F64, true},          {Value(), TypeId::Bool, false},
      {Value(), TypeId::String, false},              {Value::array(), TypeId::DiscoveredPeerList, true},
      {Value::array(), TypeId::ValueMap, false},     {Value::object(), TypeId::SyncScopeMap, true},
      {Value("x"), TypeId::String, true},            {Value::binary(std::string_view("x")), TypeId::StringList, false},
  };
  for (const auto& row : rows) {
    auto r = AbstractValueValidator(AnyValidator{}).validate(row.value, "p", row.type, type_name(row.type));
    EXPECT_EQ(r.has_value(), row.ok) << row.value << " " << type_name(row.type);
  }
  auto r = AbstractValueValidator(AnyValidator{}).validate(Value::f64(5.0), "p", TypeId::Seconds,
                                                           type_name(TypeId::Seconds));
  EXPECT_EQ(r.error(), Error::type_mismatch(
                           "value F64(5.0) doesn't match system parameter p type of zelto_configuration::types::Seconds"));
  r = AbstractValueValidator(AnyValidator{}).validate(Value::i64(-1), "p", TypeId::U64, "u64");
  EXPECT_EQ(r.error().first(), "value I64(-1) doesn't match system parameter p type of u64");
}

TEST(Validation, RangeMessagesAndBounds) {
  auto v = range(Bound::included(Value::u64(10)), Bound::excluded(Value::u64(30000)));
  for (auto [n, ok] : {std::pair{10u, true}, {29999u, true}, {9u, false}, {30000u, false}}) {
    EXPECT_EQ(v.validate(Value::u64(n), "p", TypeId::U64, "u64").has_value(), ok) << n;
  }
  auto e = v.validate(Value::u64(9), "p", TypeId::U64, "u64");
  EXPECT_EQ(e.error(), Error::validation("p", "value U64(9) is outside of acceptable range RangeValidator { "
                                              "start_bound: Included(U64(10)), end_bound: Excluded(U64(30000)) }"));
  auto upper = range(Bound::unbounded(), Bound::included(Value::f64(1.5)));
  EXPECT_TRUE(upper.validate(Value::f64(1.5), "p", TypeId::F64, "f64"));
  EXPECT_FALSE(upper.validate(Value::f64(1.6), "p", TypeId::F64, "f64"));
  auto lower_excluded = range(Bound::excluded(Value::u64(0)), Bound::unbounded());
  EXPECT_FALSE(lower_excluded.validate(Value::u64(0), "p", TypeId::U64, "u64"));
  EXPECT_TRUE(lower_excluded.validate(Value::u64(1), "p", TypeId::U64, "u64"));
}

TEST(Validation, WithMessageReplacesOnlyFailures) {
  AbstractValueValidator v = WithMessage(range(Bound::included(Value::u64(1)), Bound::unbounded()), "need one");
  auto ok = v.validate(Value::u64(3), "p", TypeId::U64, "u64");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->dynamic_value, Value::u64(3));
  EXPECT_EQ(v.validate(Value::u64(0), "p", TypeId::U64, "u64").error(), Error::validation("p", "need one"));
  AbstractValueValidator nested = WithMessage(v, "outer");
  EXPECT_EQ(nested.validate(Value::u64(0), "p", TypeId::U64, "u64").error().reason(), "outer");
  // The type check still comes first and keeps its own message.
  EXPECT_EQ(v.validate(Value("x"), "p", TypeId::U64, "u64").error().kind(), Error::Kind::TypeMismatch);
}

TEST(Validation, MapArrayPredicateMessages) {
  auto fixed = [](bool allow_unknown) -> AbstractValueValidator {
    std::vector<MapPair> pairs;
    pairs.push_back({"need", true, AnyValidator{}});
    pairs.push_back({"num", false, RangeValidator{Bound::included(Value::u64(1)), Bound::unbounded()}});
    return MapValidator::new_fixed_impl(std::move(pairs), allow_unknown);
  };
  auto obj = [](std::initializer_list<std::pair<const std::string, Value>> e) { return Value(types::ValueObject(e)); };
  auto check = [](const AbstractValueValidator& v, Value value, TypeId t = TypeId::ValueMap) {
    return v.validate(std::move(value), "p", t, type_name(t));
  };
  EXPECT_EQ(check(fixed(false), obj({{"need", Value::u64(1)}, {"zz", Value::u64(1)}})).error().reason(),
            "Key \"zz\" is not allowed");
  EXPECT_TRUE(check(fixed(true), obj({{"need", Value::u64(1)}, {"zz", Value::u64(1)}})));
  EXPECT_EQ(check(fixed(true), obj({{"num", Value::u64(2)}})).error().reason(), "Required key \"need\" is missing");
  EXPECT_EQ(check(fixed(false), obj({{"a", Value::u64(2)}})).error().reason(), "Key \"a\" is not allowed");
  EXPECT_TRUE(check(fixed(false), obj({{"need", Value()}, {"num", Value()}})));
  EXPECT_FALSE(check(fixed(false), obj({{"need", Value::u64(1)}, {"num", Value::u64(0)}})));

  AbstractValueValidator flex = MapValidator::new_flexible(std::nullopt, std::nullopt);
  EXPECT_TRUE(check(flex, Value::object()));
  EXPECT_TRUE(check(flex, obj({{"x", Value::u64(1)}})));
  AbstractValueValidator keys = MapValidator::new_flexible(StringPredicate::not_(StringPredicate::starts_with("__")),
                                                          std::nullopt);
  EXPECT_EQ(check(keys, obj({{"__a", Value::u64(1)}})).error().reason(),
            "Key \"__a\" failed validation with predicate Not(StartsWith(\"__\"))");
  EXPECT_EQ(check(keys, Value::u64(1), TypeId::ValueMap).error().kind(), Error::Kind::TypeMismatch);
  AbstractValueValidator not_a_map = MapValidator::new_flexible(std::nullopt, std::nullopt);
  EXPECT_EQ(not_a_map.check_value_restrictions(Value::u64(1), "p").error().reason(), "value U64(1) is not a ValueObject");

  AbstractValueValidator pred = PredicateValidator{StringPredicate::one_of({"sync", "push", "pull"})};
  EXPECT_EQ(pred.check_value_restrictions(Value::u64(5), "p").error().reason(), "Value U64(5) is not a String");
  EXPECT_EQ(check(pred, Value("x"), TypeId::String).error().reason(),
            "Value \"x\" failed validation with predicate Or(Or(Equals(\"sync\"), Equals(\"push\")), "
            "Equals(\"pull\"))");

  AbstractValueValidator soa = StringOrArrayValidator{StringPredicate::equals_exact("push")};
  EXPECT_TRUE(soa.check_value_restrictions(Value::array(), "p"));
  EXPECT_EQ(soa.check_value_restrictions(Value::array({Value("push"), Value::u64(5)}), "p").error().reason(),
            "value U64(5) is not a String");
  EXPECT_EQ(soa.check_value_restrictions(Value("PUSH"), "p").error().reason(),
            "value \"PUSH\" failed validation with predicate EqualsExact(\"push\")");
  EXPECT_EQ(soa.check_value_restrictions(Value::u64(1), "p").error().reason(),
            "value U64(1) is neither a String nor an Array of Strings");

  AbstractValueValidator arr = ArrayValidator{PredicateValidator{StringPredicate::always()}};
  EXPECT_TRUE(arr.check_value_restrictions(Value::array(), "p"));
  EXPECT_EQ(arr.check_value_restrictions(Value::u64(1), "p").error().reason(), "value U64(1) is not a ValueArray");
  EXPECT_EQ(arr.check_value_restrictions(Value::array({Value::u64(7)}), "p").error().reason(),
            "Value U64(7) is not a String");

  AbstractValueValidator vt = ValueTypeValidator{"bool", TypeId::Bool};
  EXPECT_EQ(vt.check_value_restrictions(Value::u64(1), "p").error().reason(), "value U64(1) is not a bool");
}

TEST(StringPredicate, Verdicts) {
  using P = StringPredicate;
  struct Row {
    P p;
    std::string_view s;
    bool want;
  };
  const Row rows[] = {
      {P::equals("push"), "PUSH", true},
      {P::equals("push"), "Push", true},
      {P::equals_exact("push"), "Push", false},
      {P::equals_exact("push"), "push", true},
      {P::equals("\xc3\xa9t\xc3\xa9"), "\xc3\x89T\xc3\x89", false},
      {P::starts_with("__"), "__x", true},
      {P::starts_with("__"), "_x", false},
      {P::and_(P::starts_with("a"), P::not_(P::equals("ab"))), "ac", true},
      {P::and_(P::starts_with("a"), P::not_(P::equals("ab"))), "AB", false},
      {P::or_(P::never(), P::always()), "", true},
      {P::not_(P::not_(P::never())), "x", false},
      {P::is_url(), "https://example.com/a", true},
      {P::is_url(), "relative/path", false},
      {P::is_url(), "", false},
  };
  for (const auto& row : rows) EXPECT_EQ(row.p.validate(row.s), row.want) << row.p.debug_string() << " " << row.s;
  EXPECT_EQ(P::one_of({"a", "b", "c"}).debug_string(), "Or(Or(Equals(\"a\"), Equals(\"b\")), Equals(\"c\"))");
  EXPECT_EQ(P::not_(P::is_url()).debug_string(), "Not(IsUrl)");
}

TEST(Coerce, RulesAndMessages) {
  ValidatedValue secs{Value::u64(5), TypeId::Seconds, type_name(TypeId::Seconds)};
  EXPECT_EQ(ValidatedValue(secs).coerce<std::uint64_t>().value(), 5u);
  EXPECT_EQ(ValidatedValue(secs).coerce<Seconds>().value(), Seconds{5});
  auto e = ValidatedValue(secs).coerce<Minutes>();
  EXPECT_EQ(e.error(), Error::type_mismatch(
                           "Attempting to coerce a validated system parameter, which is safely coercible into "
                           "zelto_configuration::types::Seconds, into a zelto_configuration::types::Minutes instead. "
                           "This is likely a bug in Zelto. Please report it!"));
  auto big = ValidatedValue{Value::u64(300), TypeId::U8, "u8"}.coerce<std::uint8_t>();
  EXPECT_EQ(big.error(), Error::type_conversion("Unable to coerce a system parameter into a concrete value of type u8. "
                                                "This is likely a bug in Zelto. Please report it!"));
  ValidatedValue four{Value::u64(4), TypeId::AtCapacityAction, "a"};
  ValidatedValue three{Value::u64(3), TypeId::AtCapacityAction, "a"};
  ValidatedValue mode{Value::u64(3), TypeId::TransportWifiAwareBackgroundMode, "m"};
  EXPECT_EQ(std::move(four).coerce<AtCapacityAction>().error().kind(), Error::Kind::TypeConversion);
  EXPECT_EQ(std::move(three).coerce<AtCapacityAction>().value(), AtCapacityAction::Accept);
  EXPECT_EQ(std::move(mode).coerce<TransportWifiAwareBackgroundMode>().error().kind(), Error::Kind::TypeConversion);
  auto strings = ValidatedValue{Value::array({Value("a")}), TypeId::StringList, "s"};
  EXPECT_EQ(ValidatedValue(strings).coerce<ValueList>().value().size(), 1u);
  EXPECT_EQ(ValidatedValue(strings).coerce<StringList>().value(), StringList{"a"});
  EXPECT_EQ(secs.debug_string(),
            "ValidatedValue { dynamic_value: U64(5), valid_for_type_id: "
            "TypeId(zelto_configuration::types::Seconds), valid_for_type_name: "
            "\"zelto_configuration::types::Seconds\" }");
}

TEST(ParameterTypes, SyncScopeMapConversions) {
  using types::SyncScope;
  auto obj = [](std::initializer_list<std::pair<const std::string, Value>> e) { return Value(types::ValueObject(e)); };
  // Names in any ASCII case read as the scope; the Value form always writes the canonical name.
  auto read = ValueType<SyncScopeMap>::from_value(obj({{"a", Value("localpeeronly")}, {"b", Value("GromPeerOnly")}}));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (SyncScopeMap{{"a", SyncScope::LocalPeerOnly}, {"b", SyncScope::GromPeerOnly}}));
  EXPECT_EQ(ValueType<SyncScopeMap>::to_value(*read), obj({{"a", Value("LocalPeerOnly")}, {"b", Value("GromPeerOnly")}}));
  EXPECT_EQ(ValueType<SyncScopeMap>::debug(*read), "{\"a\": LocalPeerOnly, \"b\": GromPeerOnly}");
  for (const Value& bad : {obj({{"a", Value("Nobody")}}), obj({{"a", Value::u64(1)}})}) {
    EXPECT_EQ(ValueType<SyncScopeMap>::from_value(bad).error().message, "Invalid SyncScope value") << bad.debug_string();
  }
  EXPECT_FALSE(ValueType<SyncScopeMap>::from_value(Value::array()));
}

TEST(ParameterTypes, DiscoveredPeerListConversions) {
  using types::DiscoveredPeerType;
  auto peers = [](std::initializer_list<std::pair<const std::string, Value>> e) {
    return Value::array({Value(types::ValueObject(e))});
  };
  struct Case {
    Value value;
    std::optional<std::string> address;  // none: the conversion fails
    std::optional<DiscoveredPeerType> type;
    std::optional<std::string> hint;
  };
  // Everything the parameter's validator admits converts: the type in any case, a URL that
  // needs the WHATWG reading, a fragment.
  const Case cases[] = {
      {peers({{"address", Value("tcp://10.0.0.1:4040")}, {"type", Value("force")}, {"discovery_hint", Value("Q2C")}}),
       "tcp://10.0.0.1:4040", DiscoveredPeerType::Force, "Q2C"},
      {peers({{"address", Value("ws://h")}, {"type", Value("Candidate")}}), "ws://h", DiscoveredPeerType::Candidate, {}},
      {peers({{"address", Value("ws://h")}, {"type", Value()}, {"discovery_hint", Value()}}), "ws://h", {}, {}},
      {peers({{"address", Value("  wss:\\\\h\\p ")}}), "wss://h/p", {}, {}},
      {peers({{"address", Value("udp://h:1#x")}}), "udp://h:1#x", {}, {}},
      {peers({{"type", Value("force")}}), {}, {}, {}},
      {peers({{"address", Value("not a url")}}), {}, {}, {}},
      {peers({{"address", Value::u64(1)}}), {}, {}, {}},
      {peers({{"address", Value("ws://h")}, {"type", Value("sometimes")}}), {}, {}, {}},
      {peers({{"address", Value("ws://h")}, {"discovery_hint", Value::u64(1)}}), {}, {}, {}},
      {Value::array({Value("ws://h")}), {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto r = ValueType<DiscoveredPeerList>::from_value(c.value);
    ASSERT_EQ(r.has_value(), c.address.has_value()) << c.value.debug_string();
    if (!r) continue;
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].address.buffer(), *c.address);
    EXPECT_EQ((*r)[0].type, c.type);
    EXPECT_EQ((*r)[0].discovery_hint, c.hint);
  }
  EXPECT_EQ(ValueType<DiscoveredPeerList>::from_value(Value::object()).error().message,
            "Can only create ValueArray from Array");
  // The Value form writes the type in lower case and nulls for what is absent, and reads back.
  auto list = ValueType<DiscoveredPeerList>::from_value(
      peers({{"address", Value("tcp://h:1")}, {"type", Value("FORCE")}}));
  ASSERT_TRUE(list);
  Value written = ValueType<DiscoveredPeerList>::to_value(*list);
  EXPECT_EQ(written, peers({{"address", Value("tcp://h:1")}, {"type", Value("force")}, {"discovery_hint", Value()}}));
  EXPECT_EQ(ValueType<DiscoveredPeerList>::from_value(written).value(), *list);
  EXPECT_EQ(ValueType<DiscoveredPeerList>::debug(*list),
            "[DiscoveredPeer { address: \"tcp://h:1\", discovery_hint: None, type: Some(Force) }]");
}

TEST(TypesAreCompatible, Table) {
  EXPECT_TRUE(types_are_compatible(TypeId::U64, TypeId::Bytes));
  EXPECT_FALSE(types_are_compatible(TypeId::Bytes, TypeId::U64));
  EXPECT_TRUE(types_are_compatible(TypeId::ValueList, TypeId::StringList));
  EXPECT_FALSE(types_are_compatible(TypeId::StringList, TypeId::ValueList));
  EXPECT_TRUE(types_are_compatible(TypeId::ValueMap, TypeId::SyncScopeMap));
  EXPECT_FALSE(types_are_compatible(TypeId::U64, TypeId::F64));
}

TEST(Durations, HoursSaturateInsteadOfOverflowing) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  EXPECT_EQ(to_duration(Hours{1}), seconds(3600));
  EXPECT_EQ(to_duration(Hours{2562047788015u}), seconds(9223372036854000));
  EXPECT_EQ(to_duration(Hours{2562047788016u}), milliseconds::max());
  EXPECT_EQ(to_duration(Hours{5124095576029u}), milliseconds::max());
  EXPECT_EQ(to_duration(Hours{UINT64_MAX}), milliseconds::max());
  EXPECT_EQ(to_duration(Milliseconds{UINT64_MAX}), milliseconds::max());
  EXPECT_EQ(to_duration(Seconds{30}), seconds(30));
  EXPECT_EQ(to_duration(Minutes{2}), seconds(120));
}

TEST(Lowercase, FullUnicodeRules) {
  EXPECT_EQ(unicode_lowercase("Tombstone_TTL_Hours"), "tombstone_ttl_hours");
  EXPECT_EQ(unicode_lowercase("\xe2\x84\xaa"), "k");  // KELVIN SIGN
  EXPECT_EQ(unicode_lowercase("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(unicode_lowercase("\xc4\xb0"), "i\xcc\x87");  // dotted capital I: i + combining dot
  EXPECT_EQ(unicode_lowercase(""), "");
}

// The normalised text keeps a bracketed IPv6 literal as an address: encoding its brackets made
// the host a name ("%5B"), which no resolver finds.
TEST(AbsoluteUrlText, KeepsAnIpv6LiteralAnAddress) {
  struct Case {
    std::string_view input;
    std::string_view address;
    std::string_view port;
    std::string_view path;
  };
  for (const Case& c : {Case{"ws://[::1]:8082", "::1", "8082", ""}, Case{"tcp://[::1]:4040", "::1", "4040", ""},
                        Case{"wss://user@[2001:db8::7]/a b", "2001:db8::7", "", "/a%20b"},
                        Case{"foo://[::1]/[x]", "::1", "", "/%5Bx%5D"}}) {
    auto text = absolute_url_text(c.input);
    ASSERT_TRUE(text.has_value()) << c.input;
    auto url = boost::urls::parse_uri(*text);
    ASSERT_TRUE(url.has_value()) << *text;
    EXPECT_EQ(url->host_type(), boost::urls::host_type::ipv6) << *text;
    EXPECT_EQ(url->host_address(), c.address) << *text;
    EXPECT_EQ(url->port(), c.port) << *text;
    EXPECT_EQ(url->encoded_path(), c.path) << *text;
  }
}

// Node's URL class is the reference parser of the standard: each input's verdict must match
// whether `new URL(input)` succeeds without a base.
TEST(IsUrl, AgreesWithNodeOnACorpus) {
  if (!test_support::tool_available("node")) GTEST_SKIP() << "node is not installed";
  const std::vector<std::string> corpus = {
      "https://example.com", "http://example.com/a b", "http://ex ample.com", "HTTP://EXAMPLE.COM",
      "  https://example.com  ", "\t\nhttps://exa\tmple.com/\n", "https:\\\\example.com\\path",
      "https:example.com", "http://", "http:///", "http://:80", "http://h:65535", "http://h:65536",
      "http://h:abc", "http://h:", "http://[::1]:8080/x", "http://[::1", "http://[zz]", "http://user:pw@host/",
      "http://h/%zz", "http://h/\xc3\xbc", "http://h?q=\"x\"#frag#more", "http://a<b", "http://a^b", "http://a|b",
      "ftp://files.example.com/pub", "ws://localhost:4040", "wss://a.b/c?d", "file:///etc/passwd", "file:",
      "file://host/share", "mailto:someone@example.com", "urn:isbn:0451450523", "data:text/plain,hi",
      "tcp://10.0.0.1:4040", "custom+scheme://x/y", "x:", "a-b.c:rest", "1http://x", "+x:y", ":nothing",
      "relative/path", "/absolute/path", "//host/path", "?query", "#frag", "", " ", "example.com",
      "localhost:4040", "C:\\Windows\\path", "c:/x", "javascript:alert(1)", "blob:https://a/b",
      "foo://[::1]/", "foo://a b/", "foo://h:99999/", "foo://h:x/", "foo://%41/", "foo:/a b", "foo:a b",
      "foo://user@h:1", "http://h\\x", "http://a%20b", "http://xn--nxasmq6b.com", "http://\xc3\xbc.com",
      "http://1.2.3.4", "http://1.2.3.256", "http://0x7f.1", "sc://\xc3\xb1", "sc:\\../",
      "non-special://test:@test/x", "http://h:0", "http://h:00080", "https://h:443/",
  };
  test_support::TempDir temp("zelto-url-corpus");
  const auto& dir = temp.path();
  types::ValueArray items;
  for (const auto& s : corpus) items.push_back(Value(s));
  {
    std::ofstream(dir / "corpus.json") << types::to_json_string(Value(items));
  }
  const std::string script =
      "const c=JSON.parse(require('fs').readFileSync(process.argv[2],'utf8'));"
      "for(const s of c){let ok=1;try{new URL(s)}catch(e){ok=0}process.stdout.write(ok?'1':'0')}";
  {
    std::ofstream(dir / "check.js") << script;
  }
  std::string cmd = "node " + (dir / "check.js").string() + " " + (dir / "corpus.json").string();
  auto ran = test_support::run(cmd);
  ASSERT_TRUE(ran.has_value()) << cmd;
  const std::string& verdicts = *ran;
  ASSERT_EQ(verdicts.size(), corpus.size());
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    EXPECT_EQ(is_absolute_url(corpus[i]), verdicts[i] == '1') << "input: \"" << corpus[i] << "\"";
  }
}

}  // namespace
}  // namespace zelto::configuration
