#include "zql/engine/default_directives.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "types/value/value_json.h"

namespace zelto::zql::engine {
namespace {

using types::Value;

Value::Object object(std::string_view json) { return *Value::from_json_str(json)->if_object(); }

std::string shown(const std::optional<Value::Object>& o) {
  return o ? types::to_json_string(Value(*o)) : std::string("none");
}

TEST(DefaultDirectives, MergeRule) {
  struct Case {
    const char* defaults;             // the parameter's object
    std::optional<const char*> own;   // the statement's directives
    const char* expected;
  };
  const Case cases[] = {
      {"{}", std::nullopt, "none"},
      {"{}", R"({"#profile":true})", R"({"#profile":true})"},
      {R"({"#max_joins":2})", std::nullopt, R"({"#max_joins":2})"},
      {R"({"#max_joins":2})", R"({"#profile":true})", R"({"#max_joins":2,"#profile":true})"},
      // The statement's own value wins over the default of the same name.
      {R"({"#max_joins":2})", R"({"#max_joins":5})", R"({"#max_joins":5})"},
      // An empty own map still counts as given.
      {"{}", "{}", "{}"},
      {R"({"#max_joins":2})", "{}", R"({"#max_joins":2})"},
  };
  for (const auto& c : cases) {
    const DefaultDirectives d(object(c.defaults));
    std::optional<Value::Object> own;
    if (c.own) own = object(*c.own);
    EXPECT_EQ(shown(d.get_merged(own)), c.expected) << c.defaults << " + " << c.own.value_or("none");
    // The resolved statement's form: an object value, or anything else for none.
    std::optional<Value> as_value;
    if (own) as_value = Value(*own);
    EXPECT_EQ(shown(d.get_merged(as_value)), c.expected);
  }
}

TEST(DefaultDirectives, SettingBackToEmptyClearsTheDefaults) {
  DefaultDirectives d;
  EXPECT_EQ(shown(d.get()), "none");
  d.set(object(R"({"#max_joins":2})"));
  EXPECT_EQ(shown(d.get_merged(std::optional<Value>(Value(object(R"({"#profile":true})"))))),
            R"({"#max_joins":2,"#profile":true})");
  d.set(object("{}"));
  EXPECT_EQ(shown(d.get_merged(std::optional<Value>())), "none");
  // A statement whose directives are not an object runs with the defaults alone.
  d.set(object(R"({"#a":1})"));
  EXPECT_EQ(shown(d.get_merged(std::optional<Value>(Value(3)))), R"({"#a":1})");
}

TEST(DefaultDirectives, ReadersSeeTheOldOrTheNewDefaultsWhole) {
  DefaultDirectives d(object(R"({"#a":1,"#b":1})"));
  std::jthread writer([&] {
    for (int i = 0; i < 2000; ++i) d.set(object(i % 2 ? R"({"#a":1,"#b":1})" : R"({"#a":2,"#b":2})"));
  });
  for (int i = 0; i < 2000; ++i) {
    const std::string s = shown(d.get_merged(std::optional<Value::Object>(object(R"({"#c":0})"))));
    ASSERT_TRUE(s == R"({"#a":1,"#b":1,"#c":0})" || s == R"({"#a":2,"#b":2,"#c":0})") << s;
  }
}

}  // namespace
}  // namespace zelto::zql::engine
