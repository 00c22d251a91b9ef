// The debug socket: a local tool writes ZQL statements, one per line, to a Unix-domain stream
// socket at the path the system parameter `debug_socket` names, and reads one answer line per
// statement: the result items as a JSON array, or "ERROR: " and the message. The socket opens,
// moves and closes as the parameter changes, and goes with the peer.
//
// Only the process's own user may connect: the socket file is made 0600 before it listens. A line
// longer than kMaxLineBytes ends its connection rather than grow without bound, and a socket file
// found at the path is removed only when nobody answers on it, so a second instance never takes a
// running one's socket away.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "configuration/store.h"
#include "runtime/task.h"
#include "shutdown/residue.h"
#include "types/value/value.h"
#include "utils/kron.h"
#include "utils/task_executor.h"

namespace zelto::peer::subsystems::debug_socket {

inline constexpr std::string_view kParameter = "debug_socket";
inline constexpr std::size_t kReadBuffer = 8192;
inline constexpr std::size_t kMaxLineBytes = 1 << 20;

// Runs one statement; its result items as value objects, or the error's message.
using StatementResult = std::expected<std::vector<types::Value>, std::string>;
using StatementRunner = std::function<runtime::Task<StatementResult>(std::string statement)>;

// The line without the white space (Unicode's) at either end.
std::string_view trim_line(std::string_view line);
// The answer line to a statement, with its line end.
std::string answer_line(const StatementResult& result);

// Prepares the path (a stale socket nobody answers on is removed), binds, restricts and listens,
// and spawns the listener task; the error names the path.
std::expected<utils::KronTaskHandle<void>, std::string> spawn_listener(const std::string& path, StatementRunner runner,
                                                                      const utils::TaskExecutor& executor);

class DebugSocketSubsystem {
 public:
  // Applies the parameter now and follows it in the task "debug_socket_watcher".
  static DebugSocketSubsystem create(const configuration::ParameterStore& params, utils::TaskExecutor executor,
                                     StatementRunner runner);

  // Ends the watcher, then the listener with its connections; the socket file is gone when it
  // completes. A second call finds nothing to end.
  runtime::Task<shutdown::Residue> shutdown() const;

  // What the watcher and the shutdown share: the handles of the two tasks.
  struct Tasks;

 private:
  explicit DebugSocketSubsystem(std::shared_ptr<Tasks> tasks) : tasks_(std::move(tasks)) {}
  std::shared_ptr<Tasks> tasks_;
};

}  // namespace zelto::peer::subsystems::debug_socket
