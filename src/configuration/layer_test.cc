/*
 * Runs the layer classes against crafted input and checks what they hold, what they log and what
 * they announce. The environment tests pass "NAME=VALUE" entries to MapLayer under a capturing log
 * sink, since refused entries show up as log messages and not as returned errors. The record and
 * in-memory tests check lower-casing, error kinds and the life of the change broadcast. The
 * OverridesFile tests share a fixture with a temporary directory and compare three views after
 * each step: the layer's values and version, the events its receiver got, and the bytes on disk.
 * Receivers are taken before the change under test, because the checks rely on seeing that
 * change's event.
 */
#include "configuration/layer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "configuration/index.h"
#include "configuration/persistable_file.h"
#include "logging/test_sink.h"
#include "shutdown/test_support.h"
#include "test_support/temp_dir.h"

namespace zelto::configuration {
namespace {

namespace fs = std::filesystem;

// Copies out the captured records of one level in the order they were captured, so a test can
// count warnings or errors without being disturbed by messages of other levels.
std::vector<logging::CaptureSink::Record> at_level(const logging::CaptureSink& sink, logging::Level level) {
  std::vector<logging::CaptureSink::Record> out;
  for (auto& r : sink.events()) {
    if (r.level == level) out.push_back(r);
  }
  return out;
}

// The rule a person setting a variable meets: JSON, except that a text parameter takes a value
// that is no JSON as the text it is; what cannot be used is said, naming the variable and what
// it should hold; the library's own variables and other programs' pass in silence.
TEST(EnvironmentLayer, ReadsZeltoVariables) {
  struct Case {
    std::string_view entry;
    std::string_view parameter;        // empty: the entry names none
    std::optional<Value> value;        // what the layer holds for it
    logging::Level level;              // of the one message (unread without one)
    std::string_view message;          // the message's start; empty: nothing is logged
  };
  // The order of the steps in from_environment_entries decides several rows. For
  // ZELTO_PARAM_STRING=42 the text parses as JSON, so the fallback to plain text is not taken and
  // the validator refuses U64(42); the empty value is no JSON and so becomes the text "".
  // ZELTO_Log_File gets a warning where ZELTO_LOG_FILE gets none, because library names are
  // compared as written, before lower-casing. Zelto_param_b fails the case-sensitive prefix check
  // and is skipped without a message.
  const std::vector<Case> cases = {
      // Texts: as they stand, or quoted; a quoted one may read as a number.
      {"ZELTO_METRICS_EXPORTER_PROMETHEUS_HTTP_LISTENER_ADDR=127.0.0.1:9000",
       "metrics_exporter_prometheus_http_listener_addr", Value("127.0.0.1:9000"), logging::Level::Info, ""},
      {"ZELTO_DEBUG_SOCKET=./peer-a.sock", "debug_socket", Value("./peer-a.sock"), logging::Level::Info, ""},
      {"ZELTO_DEBUG_SOCKET=\"/tmp/s\"", "debug_socket", Value("/tmp/s"), logging::Level::Info, ""},
      {"ZELTO_PARAM_STRING=\"42\"", "param_string", Value("42"), logging::Level::Info, ""},
      {"ZELTO_PARAM_STRING=", "param_string", Value(""), logging::Level::Info, ""},
      {"ZELTO_PARAM_STRING=42", "param_string", std::nullopt, logging::Level::Error,
       "The Zelto system parameter environment variable ZELTO_PARAM_STRING is set, but its value cannot be used, "
       "so it is being ignored! param_string takes a text (given as it is, or in double quotes when it would read "
       "as JSON); type error: value U64(42) doesn't match system parameter param_string type of "},
      // Numbers, booleans and arrays are JSON; the rest of the name is lower-cased.
      {"ZELTO_TOMBSTONE_TTL_HOURS=48", "tombstone_ttl_hours", Value::u64(48), logging::Level::Info, ""},
      {"ZELTO_Example_Parameter=7", "example_parameter", Value::u64(7), logging::Level::Info, ""},
      {"ZELTO_PARAM_BOOL=true", "param_bool", Value(true), logging::Level::Info, ""},
      {"ZELTO_PARAM_ARRAY=[1, \"x\"]", "param_array", Value::array({Value::u64(1), Value("x")}),
       logging::Level::Info, ""},
      // A value that is no JSON for a parameter that is no text, or one its parameter refuses.
      {"ZELTO_PARAM_C=abc", "param_c", std::nullopt, logging::Level::Error,
       "The Zelto system parameter environment variable ZELTO_PARAM_C is set, but it could not be parsed as a JSON "
       "value, so it is being ignored! param_c takes a whole number. The parse error is: "},
      {"ZELTO_PARAM_BOOL=yes", "param_bool", std::nullopt, logging::Level::Error,
       "The Zelto system parameter environment variable ZELTO_PARAM_BOOL is set, but it could not be parsed as a "
       "JSON value, so it is being ignored! param_bool takes true or false. The parse error is: "},
      {"ZELTO_PARAM_HOURS=\"24\"", "param_hours", std::nullopt, logging::Level::Error,
       "The Zelto system parameter environment variable ZELTO_PARAM_HOURS is set, but its value cannot be used, so "
       "it is being ignored! param_hours takes a whole number of hours; type error: "},
      {"ZELTO_PARAM_D=-5", "param_d", std::nullopt, logging::Level::Error,
       "The Zelto system parameter environment variable ZELTO_PARAM_D is set, but its value cannot be used, so it "
       "is being ignored! param_d takes a whole number; type error: value I64(-5) doesn't match system parameter "
       "param_d type of u64"},
      {"ZELTO_PARAM_D=25", "param_d", std::nullopt, logging::Level::Error,
       "The Zelto system parameter environment variable ZELTO_PARAM_D is set, but its value cannot be used, so it "
       "is being ignored! param_d takes a whole number; parameter validation for param_d failed: value U64(25) is "
       "outside of acceptable range "},
      // Names: unknown ones are warned about; the library's own variables and other programs' are not.
      {"ZELTO_NOT_A_PARAMETER=1", "", std::nullopt, logging::Level::Warn,
       "The Zelto environment variable not_a_parameter is set, but it is not a known system parameter, so it is "
       "being ignored for the purposes of `ALTER SYSTEM` configuration."},
      {"ZELTO_Log_File=/tmp/z.log", "", std::nullopt, logging::Level::Warn,
       "The Zelto environment variable log_file is set, but it is not a known system parameter"},
      {"ZELTO_LOG_FILE=/tmp/z.log", "", std::nullopt, logging::Level::Info, ""},
      {"ZELTO_LOG=debug", "", std::nullopt, logging::Level::Info, ""},
      {"ZELTO_BLE_SIM_MTU=20", "", std::nullopt, logging::Level::Info, ""},
      {"ZELTO_KRON_WORKER_THREADS=2", "", std::nullopt, logging::Level::Info, ""},
      {"Zelto_param_b=5", "", std::nullopt, logging::Level::Info, ""},
      {"PATH=/bin", "", std::nullopt, logging::Level::Info, ""},
  };
  // Each entry gets its own sink and its own layer, so the size and message counts below belong to
  // that entry alone.
  for (const auto& c : cases) {
    auto sink = std::make_shared<logging::CaptureSink>();
    // The sink has to be in place before the layer is built, since the messages are logged during
    // that call.
    logging::ScopedSinks scoped({sink});
    auto layer = MapLayer::from_environment_entries({c.entry});
    // Both sides are optionals: a row without a value checks that the layer answers "none", not
    // that the lookup fails.
    if (!c.parameter.empty()) { EXPECT_EQ(layer.get(c.parameter).value(), c.value) << c.entry; }
    // The size also catches a value stored under some other name, which the lookup by parameter
    // would miss.
    EXPECT_EQ(layer.size(), c.value ? 1u : 0u) << c.entry;
    auto events = sink->events();
    if (c.message.empty()) {
      EXPECT_TRUE(events.empty()) << c.entry << ": " << (events.empty() ? "" : events[0].message);
      continue;
    }
    // Stops the test here on a wrong count, because the next lines index the first event.
    ASSERT_EQ(events.size(), 1u) << c.entry;
    EXPECT_EQ(events[0].level, c.level) << c.entry;
    // Compares the start alone, so a row can leave out the tail of a message, such as the JSON
    // reader's own error text or the accepted range.
    EXPECT_TRUE(events[0].message.starts_with(c.message)) << c.entry << ": " << events[0].message;
  }
}

// Entries whose name or value is not well-formed UTF-8 are passed over silently, like entries of
// other programs; well-formed multi-byte text still reaches the JSON reader.
TEST(EnvironmentLayer, SkipsEntriesThatAreNotUtf8) {
  // ZELTO_DEBUG_SOCKET is a text parameter, for which a value that fails to parse as JSON is
  // normally kept as plain text. An empty layer therefore shows that the UTF-8 check comes before
  // that fallback. The last entry has its bad bytes in an otherwise unknown name, which would draw
  // a warning if the check came after the name lookup.
  const char* bad[] = {
      "ZELTO_DEBUG_SOCKET=\"/tmp/\xc0\xaf\"",          // overlong '/'
      "ZELTO_DEBUG_SOCKET=\"/tmp/\xe0\x80\xaf\"",      // overlong, three bytes
      "ZELTO_DEBUG_SOCKET=\"/tmp/\xed\xa0\x80\"",      // surrogate U+D800
      "ZELTO_DEBUG_SOCKET=\"/tmp/\xf4\x90\x80\x80\"",  // above U+10FFFF
      "ZELTO_DEBUG_SOCKET=\"/tmp/\xe2\x84\"",          // cut short
      "ZELTO_DEBUG_SOCKET\xed\xa0\x80=\"/tmp/s\"",     // in the name
      "ZELTO_\xc1\x81=1",
  };
  for (const char* entry : bad) {
    auto sink = std::make_shared<logging::CaptureSink>();
    logging::ScopedSinks scoped({sink});
    auto layer = MapLayer::from_environment_entries({entry});
    EXPECT_EQ(layer.size(), 0u) << entry;
    EXPECT_TRUE(sink->events().empty()) << entry;
  }
  // Holds a two-byte and a four-byte character. The expected value has no surrounding quotes,
  // which shows that the entry was read as JSON and not taken over by the plain-text fallback.
  auto layer = MapLayer::from_environment_entries({"ZELTO_DEBUG_SOCKET=\"/tmp/\xc3\xa9\xf0\x9f\x98\x80\""});
  EXPECT_EQ(layer.get("debug_socket").value(), Value("/tmp/\xc3\xa9\xf0\x9f\x98\x80"));
}

TEST(EnvironmentLayer, ReadsTheProcessEnvironment) {
  ::setenv("ZELTO_PARAM_SECS", "9", 1);
  ::setenv("ZELTO_\xe2\x84\xaa", "1", 1);  // KELVIN SIGN lower-cases to "k": not a parameter
  // The layer is a snapshot: it keeps its own parsed values, so unsetting the variables straight
  // afterwards does not affect the checks below. Unsetting them first also keeps them from staying
  // in the process for later tests.
  auto layer = MapLayer::from_environment();
  ::unsetenv("ZELTO_PARAM_SECS");
  ::unsetenv("ZELTO_\xe2\x84\xaa");
  EXPECT_EQ(layer.get("param_secs").value(), Value::u64(9));
  // MapLayer overrides neither version nor observe, so the defaults for a layer that never changes
  // apply: a constant 0 and no receiver.
  EXPECT_EQ(layer.version(), 0u);
  EXPECT_FALSE(layer.observe().has_value());
}

TEST(ConfigurationLayer, LowerCasesAndValidates) {
  // The key is in mixed case on purpose: create stores it as tombstone_ttl_hours, and get
  // lower-cases the ASCII letters of the name it is asked for, so both spellings below find the
  // same value.
  types::ValueObject map{{"Tombstone_TTL_Hours", Value::u64(48)}};
  auto layer = MapLayer::create(map);
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->get("tombstone_ttl_hours").value(), Value::u64(48));
  EXPECT_EQ(layer->get("TOMBSTONE_TTL_HOURS").value(), Value::u64(48));
  auto unknown = MapLayer::create(types::ValueObject{{"Nope", Value::u64(1)}});
  ASSERT_FALSE(unknown);
  // The error carries "nope" and not "Nope", because create lower-cases all keys into the layer
  // first and looks them up afterwards.
  EXPECT_EQ(unknown.error(), Error::unknown_parameter("nope"));
  // Here the number has an accepted type but is refused by the parameter's validation, while the
  // text further down fails on its type. The two cases must stay distinguishable by error kind.
  auto invalid = MapLayer::create(types::ValueObject{{"bounded_time", Value::u64(9)}});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), Error::Kind::Validation);
  auto mistyped = MapLayer::create(types::ValueObject{{"bounded_time", Value("x")}});
  EXPECT_EQ(mistyped.error().kind(), Error::Kind::TypeMismatch);
}

TEST(InMemoryLayer, EmptyAndClosedWhenDropped) {
  auto layer = InMemoryLayer::with_capacity(16);
  EXPECT_EQ(layer->get("param_a").value(), std::nullopt);
  EXPECT_EQ(layer->version(), 0u);
  // The receiver is kept beyond the layer's life to tell two states apart: "empty" while the
  // sender exists and has sent nothing, "closed" once it is gone.
  auto rx = layer->observe();
  ASSERT_TRUE(rx);
  EXPECT_EQ(rx->try_recv().error().kind, runtime::broadcast::RecvError::Kind::empty);
  // This resets the shared pointer, not a parameter. It is the sole owner here, so the layer and
  // its sender are destroyed, which closes the channel; the receiver does not keep the layer
  // alive.
  layer.reset();
  EXPECT_EQ(rx->try_recv().error().kind, runtime::broadcast::RecvError::Kind::closed);
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own directory
// and no overrides file in it. Tests that need a file call write before they open the layer.
class OverridesFile : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("zelto-overrides");
    dir_ = temp_->path();
    path_ = dir_ / std::string(kOverridesFileName);
  }
  void TearDown() override { temp_.reset(); }
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // text is on disk before the next line of a test runs. An existing file is replaced, not
  // appended to.
  void write(std::string_view text) { std::ofstream(path_) << text; }
  // Gives an empty string when the file cannot be opened; file_value would then throw, as an empty
  // text is no JSON.
  std::string read() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  Value file_value() const { return Value::from_json_str(read()).value(); }
  std::vector<std::string> dir_names() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory iteration has no specified order, so the names are sorted to make them comparable
    // with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Builds the ValidatedValue that set requires. The name must be a declared parameter, since the
  // record pointer is used unchecked, and the value must be one it accepts, or value() throws.
  static ValidatedValue validated(std::string_view name, Value v) {
    return find_parameter(name)->validate_value(std::move(v)).value();
  }
  // Optional because the directory is made in SetUp and given up in TearDown, not in the fixture's
  // constructor and destructor.
  std::optional<test_support::TempDir> temp_;
  fs::path dir_;
  fs::path path_;
};

TEST_F(OverridesFile, MissingFileThenPersistCreatesIt) {
  auto layer = PersistableFileLayer::with_capacity(path_, 2).value();
  EXPECT_EQ(layer->get("param_a").value(), std::nullopt);
  auto rx = layer->observe();
  ASSERT_TRUE(layer->set("param_a", validated("param_a", Value::u64(12)), PersistMode::Persist));
  EXPECT_EQ(file_value(), Value(types::ValueObject{{"param_a", Value::u64(12)}}));
  // Pins the exact bytes and not just the parsed value: two spaces of indentation and no newline
  // at the end.
  EXPECT_EQ(read(), "{\n  \"param_a\": 12\n}");
  EXPECT_EQ(layer->version(), 1u);
  EXPECT_EQ(rx->try_recv().value(), UpdateEvent{"param_a"});
  // The temporary file is gone after the rename.
  EXPECT_EQ(dir_names(), std::vector<std::string>{std::string(kOverridesFileName)});
  // Setting the same value changes nothing and announces nothing.
  ASSERT_TRUE(layer->set("param_a", validated("param_a", Value::u64(12)), PersistMode::Persist));
  EXPECT_EQ(layer->version(), 1u);
  EXPECT_EQ(rx->try_recv().error().kind, runtime::broadcast::RecvError::Kind::empty);
  // MemoryOnly leaves the file alone.
  ASSERT_TRUE(layer->set("param_b", validated("param_b", Value::u64(3)), PersistMode::MemoryOnly));
  // The file still lacks param_b although the layer now returns it. The version moves from 1 to 2
  // all the same, since it follows the layer's content and not the file.
  EXPECT_EQ(file_value(), Value(types::ValueObject{{"param_a", Value::u64(12)}}));
  EXPECT_EQ(layer->get("param_b").value(), Value::u64(3));
  EXPECT_EQ(layer->version(), 2u);
}

// Shutting the layer down (as the store does twice, through its layers and its writable layer)
// writes nothing and closes nothing: an in-memory override ends with the layer, not in the file.
TEST_F(OverridesFile, ShutdownWritesNothingAndLeavesTheLayerAsItWas) {
  auto layer = PersistableFileLayer::with_capacity(path_, 2).value();
  ASSERT_TRUE(layer->set("param_a", validated("param_a", Value::u64(12)), PersistMode::Persist));
  ASSERT_TRUE(layer->set("param_b", validated("param_b", Value::u64(3)), PersistMode::MemoryOnly));
  // Subscribed after both writes, so their events are not delivered here, and an "empty" answer
  // after the shutdowns means that the shutdowns themselves announced nothing.
  auto rx = layer->observe();
  const std::string before = read();
  for (int i = 0; i < 2; ++i) (void)shutdown::testing::run(layer->shutdown());
  EXPECT_EQ(read(), before);
  EXPECT_EQ(dir_names(), std::vector<std::string>{std::string(kOverridesFileName)});
  EXPECT_EQ(layer->get("param_b").value(), Value::u64(3));
  // "Empty" rather than "closed" shows that the sender is still open; the write below then proves
  // that it still delivers.
  EXPECT_EQ(rx->try_recv().error().kind, runtime::broadcast::RecvError::Kind::empty);
  ASSERT_TRUE(layer->set("param_c", validated("param_c", Value::u64(4)), PersistMode::MemoryOnly));
  EXPECT_EQ(rx->try_recv().value(), UpdateEvent{"param_c"});
}

TEST_F(OverridesFile, LoadsLowerCasesAndKeepsUndeclaredKeys) {
  write(R"({"Param_A": 12, "not_declared": [1], "param_b": -5, "PARAM_\u212A": true})");
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks scoped({sink});
  auto layer = PersistableFileLayer::with_capacity(path_, 2).value();
  EXPECT_EQ(layer->get("param_a").value(), Value::u64(12));
  EXPECT_EQ(layer->get("param_b").value(), std::nullopt);  // negative for a u64: dropped
  EXPECT_EQ(layer->get("param_k").value(), Value(true));   // undeclared, kept lower-cased
  // The one warning belongs to param_b. Undeclared keys are kept without a warning, unlike in
  // MapLayer::create, where an undeclared name fails the whole map.
  ASSERT_EQ(at_level(*sink, logging::Level::Warn).size(), 1u);
  EXPECT_EQ(at_level(*sink, logging::Level::Warn)[0].message, "skipping invalid persistent system parameter override");
  ASSERT_TRUE(layer->set("param_c", validated("param_c", Value::u64(4)), PersistMode::Persist));
  // The persistent write brings the whole file in line with what was loaded: the mixed-case key
  // comes back in lower case, the undeclared key survives, and the dropped param_b is gone.
  auto file = file_value();
  EXPECT_EQ(*file.get_field("param_a"), Value::u64(12));
  EXPECT_EQ(*file.get_field("not_declared"), Value::array({Value::u64(1)}));
  EXPECT_EQ(*file.get_field("param_c"), Value::u64(4));
  EXPECT_EQ(file.get_field("Param_A"), nullptr);
  EXPECT_EQ(file.get_field("param_b"), nullptr);
}

TEST_F(OverridesFile, UnparsableFileIsMovedAsideBeforeOverwrite) {
  // Three ways to be unusable: valid JSON that is no object, an object followed by extra text, and
  // no JSON at all.
  for (std::string_view text : {"[1, 2]", "{\"param_a\": 12} trailing", "not json"}) {
    write(text);
    auto sink = std::make_shared<logging::CaptureSink>();
    logging::ScopedSinks scoped({sink});
    auto layer = PersistableFileLayer::with_capacity(path_, 2).value();
    EXPECT_EQ(layer->get("param_a").value(), std::nullopt) << text;
    auto errors = at_level(*sink, logging::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "failed to parse persistent system parameter overrides; using an empty map");
    EXPECT_EQ(read(), text);  // loading leaves it untouched
    // A persistent reset does not rewrite it.
    ASSERT_TRUE(layer->reset("param_a", PersistMode::Persist));
    EXPECT_EQ(read(), text);
    ASSERT_TRUE(layer->set("param_b", validated("param_b", Value::u64(9)), PersistMode::Persist));
    // Nothing is salvaged from the old text: even the second one, which contains a readable
    // param_a of 12, yields a file with param_b alone.
    EXPECT_EQ(file_value(), Value(types::ValueObject{{"param_b", Value::u64(9)}}));
    std::string aside;
    // The moved file's name has a varying end, so it is found by its prefix.
    for (auto& name : dir_names()) {
      if (name.starts_with(std::string(kOverridesFileName) + ".unparsable-")) aside = name;
    }
    ASSERT_FALSE(aside.empty());
    std::ifstream in(dir_ / aside);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), text);
    // Removed so that the next round's search can find no file but its own.
    fs::remove(dir_ / aside);
  }
}

TEST_F(OverridesFile, ResetAndResetAll) {
  write(R"({"param_a": 12, "param_b": 3, "zz_undeclared": 1})");
  auto layer = PersistableFileLayer::with_capacity(path_, 8).value();
  auto rx = layer->observe();
  ASSERT_TRUE(layer->reset("param_c", PersistMode::Persist));  // absent: nothing happens
  EXPECT_EQ(layer->version(), 0u);
  ASSERT_TRUE(layer->reset_all(PersistMode::Persist));
  // Two overrides are cleared in one call, yet the version moves by one step; the events are still
  // sent per parameter.
  EXPECT_EQ(layer->version(), 1u);
  // Collected in a set because the order of the events is not part of what is checked. The views
  // stay valid after each event is gone, since they point at the records' static names.
  std::set<std::string_view> names;
  while (auto e = rx->try_recv()) names.insert(e->name);
  // zz_undeclared is removed from the file as well but is not announced.
  EXPECT_EQ(names, (std::set<std::string_view>{"param_a", "param_b"}));
  EXPECT_EQ(file_value(), Value::object());
  ASSERT_TRUE(layer->reset_all(PersistMode::Persist));
  // With nothing left to clear, a second call leaves the version alone, as a reset of an absent
  // parameter does.
  EXPECT_EQ(layer->version(), 1u);
}

TEST_F(OverridesFile, WriteFailuresLeaveTheOldFile) {
  // A bare file name has an empty parent path, so there is no directory for the temporary file.
  auto bare = std::make_shared<PersistableFileLayer>(fs::path("overrides.json"), PersistableFileLayer::Map{}, 2);
  auto e = bare->set("param_a", validated("param_a", Value::u64(12)), PersistMode::Persist);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), Error::config_file_write("overrides.json has no parent directory"));
  EXPECT_EQ(bare->version(), 0u);

  // A crash after the temporary file was written but before the rename leaves the old file,
  // and the stray temporary file is ignored.
  write(R"({"param_a": 12})");
  std::ofstream(dir_ / ".tmpAbC123") << "{\"param_a\": 15, garbage";
  auto layer = PersistableFileLayer::with_capacity(path_, 2).value();
  EXPECT_EQ(layer->get("param_a").value(), Value::u64(12));

  // A failing rename (the target is a directory) removes the temporary file and changes nothing.
  fs::remove(dir_ / ".tmpAbC123");
  fs::remove(path_);
  // Makes path_ itself a directory, and one that is not empty.
  fs::create_directories(path_ / "inner");
  auto failing = std::make_shared<PersistableFileLayer>(path_, PersistableFileLayer::Map{}, 2);
  auto r = failing->set("param_a", validated("param_a", Value::u64(13)), PersistMode::Persist);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::ConfigFileRead);  // the reread meets a directory
  // A failed persistent set must leave memory as it was too: were the value or the version changed
  // before the file step succeeded, the layer would report an override that the caller was told
  // had failed.
  EXPECT_EQ(failing->version(), 0u);
  EXPECT_EQ(failing->get("param_a").value(), std::nullopt);
  // The listing includes directories, so the single name is the directory standing at path_; no
  // temporary file is left beside it.
  EXPECT_EQ(dir_names(), std::vector<std::string>{std::string(kOverridesFileName)});
}

}  // namespace
}  // namespace zelto::configuration
