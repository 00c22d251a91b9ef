#pragma once
// Running outside tools (the oracles of our tests: python3 with cbor2 or snappy, sqlite3,
// openssl, b3sum, xxhsum...) through the shell.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

namespace zelto::test_support {

// The command's standard output; nothing when it cannot be started or exits with a status other
// than 0.
std::optional<std::string> run(const std::string& command);

// For oracles that must be there: a command that fails fails the test and gives an empty output.
std::string run_checked(const std::string& command);

// The standard output whatever the exit; the status as pclose reports it goes to *status.
std::string run_status(const std::string& command, int* status);

// The exit code in a status from run_status: -1 when the command could not start or was ended by
// a signal.
int exit_code(int status);

// run_status with `input` on the command's standard input (through a temporary file, so a command
// that reads it only in part cannot block the writer).
std::string run_with_input(const std::string& command, std::string_view input, int* status);

// The protobuf `bytes` as `protoc --decode` writes message `type` (its full name) of the message
// definitions in `proto_file`; "<protoc failed: ...>" when the decoder refuses them.
std::string protoc_decode(const std::filesystem::path& proto_file, std::string_view type, const std::string& bytes);

// One shell word holding `text` as it stands, whatever quotes, spaces or `$` are in it.
std::string shell_quote(std::string_view text);

// Whether the shell finds `tool`, so that a test whose oracle is optional can skip without it.
bool tool_available(std::string_view tool);

// Waits at most `limit` until a socket of this network namespace is bound to UDP `port` (IPv4 or
// IPv6, as /proc/net lists them): a listener a test started in the background is ready for its
// first datagram, which would otherwise be lost and wait for the sender's retransmission.
bool wait_udp_port_bound(unsigned short port, std::chrono::milliseconds limit);

// run_checked on a Python script written to a temporary file, given `argument` (shell-quoted by
// the caller when needed), with the system interpreter that has the oracle modules.
std::string run_python(const std::string& script, const std::string& argument = "");

// The same for tests that check the status themselves: what the script printed whatever its exit,
// and the status as pclose reports it in *status.
std::string run_python_status(const std::string& script, const std::string& argument, int* status);

// run_python for a script that reads the file named by its first argument and prints a line for
// each input line: `lines` is written to that file, and what the script printed comes back a line
// an entry. A script that fails adds a failure and gives nothing.
std::vector<std::string> run_python_over_lines(const std::string& script, std::string_view lines);

// Crash tests: runs this test binary again with only the test `child_test` selected and `env`
// ("NAME=value") added to its environment, waits (at most `limit`) until the child has reported
// `target` completed writes in `progress` (completed_writes), kills it with SIGKILL and reaps it.
// The child's TMPDIR is a directory of its own, removed after it.
// Fails the calling test when the child cannot start, falls short in time or was not killed.
void kill_child_after_writes(std::string_view child_test, std::string_view env, const std::filesystem::path& progress,
                             int target, std::chrono::milliseconds limit = std::chrono::seconds(30));

// A shell command run as a child of this process, in a process group of its own: daemons and
// far-end listeners of network tests. Its standard output comes back through a pipe, and every
// wait is on the child itself (its output or its end), bounded by a limit, never a sleep. Stopped,
// or released, it gets SIGTERM, then SIGKILL after the grace, and is reaped.
class BackgroundCommand {
 public:
  explicit BackgroundCommand(const std::string& command);
  ~BackgroundCommand();
  BackgroundCommand(const BackgroundCommand&) = delete;
  BackgroundCommand& operator=(const BackgroundCommand&) = delete;

  bool started() const noexcept { return pid_ > 0; }
  // Waits at most `limit` until its output holds `text`.
  bool wait_output(std::string_view text, std::chrono::milliseconds limit);
  // Waits at most `limit` for it to end; its exit code (-1 after a signal), or nothing.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  // What it wrote to its standard output so far.
  const std::string& output() const noexcept { return output_; }
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(2));

 private:
  // Takes what the pipe holds; false once it is closed.
  bool read_available();
  int pid_ = -1;
  int pidfd_ = -1;
  int out_ = -1;
  std::optional<int> status_;
  std::string output_;
};

}  // namespace zelto::test_support
