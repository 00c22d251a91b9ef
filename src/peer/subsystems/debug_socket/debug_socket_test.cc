// The debug socket spoken to by outside clients (socat, nc -U) over a statement runner that
// answers by the statement's text, so the line protocol is what is tested.
#include "peer/subsystems/debug_socket/debug_socket.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "configuration/persistable_file.h"
#include "runtime/runtime.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "test_support/threads.h"

namespace zelto::peer::subsystems::debug_socket {
namespace {

using types::Value;

// "fail ..." fails with the rest as its message; "none" yields no items; anything else yields
// two objects holding the statement.
runtime::Task<StatementResult> echo(std::string statement, std::shared_ptr<std::atomic<int>> ran) {
  ++*ran;
  if (statement.rfind("fail ", 0) == 0) co_return std::unexpected(statement.substr(5));
  if (statement == "none") co_return std::vector<Value>{};
  types::ValueObject row;
  row.insert_or_assign("text", Value::string(statement));
  row.insert_or_assign("_id", Value::string("x"));
  co_return std::vector<Value>{Value::object(row), Value::object(row)};
}

class DebugSocketTest : public ::testing::Test {
 protected:
  DebugSocketTest() : rt_(make_runtime()), executor_(rt_.handle()) {
    auto file = std::make_shared<configuration::PersistableFileLayer>(dir_.path() / "overrides.json",
                                                                      configuration::PersistableFileLayer::Map{}, 2);
    params_.emplace(configuration::ParameterStore::create(executor_, {file}, file));
  }
  ~DebugSocketTest() override {
    if (subsystem_) rt_.block_on(subsystem_->shutdown());
  }

  static runtime::Runtime make_runtime() {
    runtime::RuntimeOptions o;
    o.worker_threads = 2;
    return std::move(*runtime::Runtime::create(o));
  }

  StatementRunner runner() {
    return [ran = ran_](std::string s) { return echo(std::move(s), ran); };
  }

  void start() {
    subsystem_.emplace(rt_.block_on([this]() -> runtime::Task<DebugSocketSubsystem> {
      co_return DebugSocketSubsystem::create(*params_, executor_, runner());
    }()));
  }
  void set_path(const std::string& path) { ASSERT_TRUE(params_->set<std::string>(std::string(kParameter), path)); }

  static bool is_socket(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }
  // What a client that writes `input` and closes reads back.
  static std::string talk(const std::filesystem::path& socket, std::string_view input) {
    int status = 0;
    auto out = test_support::run_with_input("timeout 10 socat -t5 - UNIX-CONNECT:" + socket.string(), input, &status);
    return out;
  }

  test_support::TempDir dir_;
  runtime::Runtime rt_;
  utils::TaskExecutor executor_;
  std::optional<configuration::ParameterStore> params_;
  std::optional<DebugSocketSubsystem> subsystem_;
  std::shared_ptr<std::atomic<int>> ran_ = std::make_shared<std::atomic<int>>(0);
};

TEST(DebugSocketLines, TrimAndAnswers) {
  struct Case {
    std::string_view line, trimmed;
  } const cases[] = {
      {"  SELECT 1 \t", "SELECT 1"},
      {"\tSELECT 1\r", "SELECT 1"},
      {"\xc2\xa0SELECT 1\xe3\x80\x80", "SELECT 1"},  // no-break and ideographic spaces
      {"   \r", ""},
      {"", ""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_line(c.line), c.trimmed) << c.line;
  EXPECT_EQ(answer_line(StatementResult(std::vector<Value>{})), "[]\n");
  EXPECT_EQ(answer_line(StatementResult(std::unexpected(std::string("no \"such\" thing")))), "ERROR: no \"such\" thing\n");
  types::ValueObject row;
  row.insert_or_assign("b", Value::u64(2));
  row.insert_or_assign("a", Value::string("x"));
  EXPECT_EQ(answer_line(StatementResult(std::vector<Value>{Value::object(row), Value::object({})})),
            "[{\"a\":\"x\",\"b\":2},{}]\n");
}

TEST_F(DebugSocketTest, FollowsTheParameterWithAPrivateSocket) {
  const auto a = dir_.path() / "a.sock";
  const auto b = dir_.path() / "b.sock";
  start();
  EXPECT_FALSE(std::filesystem::exists(a));
  set_path(a.string());
  ASSERT_TRUE(test_support::eventually([&] { return is_socket(a); }));
  struct stat st {};
  ASSERT_EQ(::lstat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(talk(a, "SELECT 1\n"), "[{\"_id\":\"x\",\"text\":\"SELECT 1\"},{\"_id\":\"x\",\"text\":\"SELECT 1\"}]\n");

  // Moving the path takes the old file away; the same path again keeps a reachable socket.
  set_path(b.string());
  ASSERT_TRUE(test_support::eventually([&] { return is_socket(b) && !std::filesystem::exists(a); }));
  set_path(b.string());
  ASSERT_TRUE(test_support::eventually([&] { return talk(b, "none\n") == "[]\n"; }));
  set_path("");
  ASSERT_TRUE(test_support::eventually([&] { return !std::filesystem::exists(b); }));

  set_path(a.string());
  ASSERT_TRUE(test_support::eventually([&] { return is_socket(a); }));
  rt_.block_on(subsystem_->shutdown());
  subsystem_.reset();
  EXPECT_FALSE(std::filesystem::exists(a));
}

TEST_F(DebugSocketTest, LinesAreTrimmedSkippedAndAnsweredInOrder) {
  const auto path = dir_.path() / "s.sock";
  set_path(path.string());
  start();
  ASSERT_TRUE(test_support::eventually([&] { return is_socket(path); }));
  // CRLF and tabs around a statement, blank lines with no answer, an error that leaves the
  // connection open, and a last line without its line end.
  EXPECT_EQ(talk(path, "\n   \r\n\t none \r\nfail bad syntax\r\nnone\nnone"), "[]\nERROR: bad syntax\n[]\n[]\n");
  EXPECT_EQ(ran_->load(), 4);
}

TEST_F(DebugSocketTest, InvalidUtf8AndOverlongLinesEndOnlyTheirConnection) {
  const auto path = dir_.path() / "s.sock";
  set_path(path.string());
  start();
  ASSERT_TRUE(test_support::eventually([&] { return is_socket(path); }));
  EXPECT_EQ(talk(path, "none\n\xff\xfe\nnone\n"), "[]\n");
  std::string huge(kMaxLineBytes + 10, 'x');
  EXPECT_EQ(talk(path, huge), "ERROR: statement line longer than 1048576 bytes\n");
  // The listener still serves, also through nc -U.
  int status = 0;
  EXPECT_EQ(test_support::run_with_input("timeout 10 nc -N -U " + path.string(), "none\n", &status), "[]\n");
}

TEST_F(DebugSocketTest, TwoClientsAtOnce) {
  const auto path = dir_.path() / "s.sock";
  set_path(path.string());
  start();
  ASSERT_TRUE(test_support::eventually([&] { return is_socket(path); }));
  // The first client stays connected, fed through a FIFO, while the second is answered.
  const auto fifo = dir_.path() / "first.in";
  const auto first_out = dir_.path() / "first.out";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string command = "timeout 20 socat -t5 - UNIX-CONNECT:" + path.string() + " < " + fifo.string() + " > " +
                              first_out.string() + " &";
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto first_reads = [&](const std::string& want) {
    return test_support::eventually([&] {
      std::ifstream in(first_out);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return text == want;
    });
  };
  std::ofstream first(fifo);
  first << "none\n" << std::flush;
  EXPECT_TRUE(first_reads("[]\n"));
  EXPECT_EQ(talk(path, "fail second\n"), "ERROR: second\n");
  first << "fail late\n" << std::flush;
  first.close();
  EXPECT_TRUE(first_reads("[]\nERROR: late\n"));
}

TEST_F(DebugSocketTest, AStaleSocketIsReplacedButNotALiveOneOrAFile) {
  const auto path = dir_.path() / "s.sock";
  // A socket left by a killed listener: nobody answers on it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execlp("socat", "socat", ("UNIX-LISTEN:" + path.string()).c_str(), "-", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(test_support::eventually([&] { return is_socket(path); }));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(is_socket(path));

  std::optional<utils::KronTaskHandle<void>> first;
  rt_.block_on([&]() -> runtime::Task<void> {
    auto spawned = spawn_listener(path.string(), runner(), executor_);
    EXPECT_TRUE(spawned.has_value());
    if (spawned) first.emplace(std::move(*spawned));
    // A second listener finds this one answering and leaves its socket alone.
    auto second = spawn_listener(path.string(), runner(), executor_);
    EXPECT_FALSE(second.has_value());
    co_return;
  }());
  EXPECT_EQ(talk(path, "none\n"), "[]\n");
  first.reset();
  ASSERT_TRUE(test_support::eventually([&] { return !std::filesystem::exists(path); }));

  // A regular file is not touched, and the bind names the path.
  { std::ofstream(path) << "keep"; }
  rt_.block_on([&]() -> runtime::Task<void> {
    auto spawned = spawn_listener(path.string(), runner(), executor_);
    EXPECT_FALSE(spawned.has_value());
    if (!spawned) { EXPECT_EQ(spawned.error().rfind("failed to bind debug socket at " + path.string(), 0), 0u) << spawned.error(); }
    co_return;
  }());
  std::ifstream in(path);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
}

}  // namespace
}  // namespace zelto::peer::subsystems::debug_socket
