// Statements per second through the debug socket beside the same statements through the C
// interface, on one instance: a point read by _id of one of `docs` documents, one statement at a
// time (each waits for its answer), so the figure is the round trip of one client.
//
//   debug_socket_bench [--docs=1000] [--statements=5000] [--dir=PATH]
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "c_host_util.h"
#include "zelto.h"

namespace {

using c_host::error_text;
using c_host::exec;
using c_host::fail;
using c_host::flag;
using c_host::text_flag;
using Clock = std::chrono::steady_clock;

// Loads `docs` documents through the C interface, opens the debug socket of that same instance
// with an ALTER SYSTEM statement, and then times two loops over the same sequence of point reads,
// first through exec and then through one connected Unix stream socket. Each statement's text is
// built inside both timed loops, so its cost is in both figures. Bytes that arrive after an
// answer's newline stay in a `pending` string that main owns and passes to every round trip.
std::string point_read(std::uint64_t i, std::uint64_t docs) {
  return "SELECT * FROM cars WHERE _id = 'car" + std::to_string(i % docs) + "'";
}

// Tries up to 500 times with a pause of 10 ms after each refusal, so it gives up after about 5
// seconds. The caller owns the returned descriptor.
int connect_to(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  for (int attempt = 0; attempt < 500; ++attempt) {
    // Each attempt takes a new socket, since POSIX leaves a socket's state unspecified after a
    // failed connect.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) fail("socket");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the listener starts on its own task
  }
  fail("no debug socket at " + path);
}

// Writes the line and reads its one answer line.
std::string round_trip(int fd, const std::string& statement, std::string& pending) {
  const std::string line = statement + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) fail("write");
  char buffer[8192];
  for (;;) {
    // The buffer is searched before any read, so an answer that is already complete returns
    // without blocking.
    const auto newline = pending.find('\n');
    if (newline != std::string::npos) {
      std::string answer = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      return answer;
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) fail("the debug socket closed");
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t docs = flag(argc, argv, "docs", 1000);
  const std::uint64_t statements = flag(argc, argv, "statements", 5000);
  std::string dir = text_flag(argc, argv, "dir");
  const bool temporary = dir.empty();
  if (temporary) dir = (std::filesystem::temp_directory_path() / ("zelto_debug_socket_bench_" + std::to_string(::getpid()))).string();
  // A directory named with --dir is also emptied here, but only the temporary one is removed at
  // the end.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string socket_path = dir + "/debug.sock";

  slice_boxed_uint8_t config = zeltoffi_zelto_config_default();
  // config_ref only borrows the bytes of config, so config is freed after the open call and not
  // before.
  slice_ref_uint8_t config_ref = {config.ptr, config.len};
  FfiResult_Zelto_ptr_t opened = zeltoffi_zelto_open_throws(config_ref, TRANSPORT_CONFIG_MODE_PLATFORM_DEPENDENT, dir.c_str());
  zelto_c_bytes_free(config);
  if (opened.error != nullptr) fail("open: " + error_text(opened.error));
  Zelto_t* zelto = opened.value;

  for (std::uint64_t i = 0; i < docs; ++i) {
    exec(zelto, "INSERT INTO cars DOCUMENTS ({'_id': 'car" + std::to_string(i) + "', 'make': 'm" + std::to_string(i % 7) + "'})");
  }
  exec(zelto, "ALTER SYSTEM SET debug_socket = '" + socket_path + "'");
  const int fd = connect_to(socket_path);
  std::string pending;

  auto start = Clock::now();
  for (std::uint64_t i = 0; i < statements; ++i) {
    // The index wraps, so each statement names an inserted document: with 1,000 documents,
    // statement 1234 reads car234.
    if (exec(zelto, point_read(i, docs)) != 1) fail("the C interface missed a document");
  }
  const double c_secs = std::chrono::duration<double>(Clock::now() - start).count();

  start = Clock::now();
  for (std::uint64_t i = 0; i < statements; ++i) {
    // rfind from position 0 is a prefix test: the answer must open with an array holding an
    // object, so an empty array fails.
    if (round_trip(fd, point_read(i, docs), pending).rfind("[{", 0) != 0) fail("the debug socket missed a document");
  }
  const double socket_secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);

  std::printf("point reads by _id, one client, %llu statements over %llu documents\n",
              static_cast<unsigned long long>(statements), static_cast<unsigned long long>(docs));
  std::printf("  C interface   %10.0f statements/s\n", static_cast<double>(statements) / c_secs);
  std::printf("  debug socket  %10.0f statements/s\n", static_cast<double>(statements) / socket_secs);

  zelto_shutdown(zelto);
  zelto_free(zelto);
  if (temporary) std::filesystem::remove_all(dir);
  return 0;
}
