// What the online client's tests share: an HTTPS authentication-server stand-in in Python
// (http.server with ssl) whose answers a test writes as files, a certificate authority and a
// server certificate made with the openssl tool, and the pump that drives the client's runtime
// on the virtual clock while the real sockets do their part.
//
// The stand-in answers POST <path> with the files "<name>.status" and "<name>.body" of its
// directory (name: the path with "/" turned to "_", the leading one dropped), 404 without them;
// "<name>.hold" makes it wait until the file is gone, "<name>.stall" makes it never answer. Every
// request is appended to "requests.jsonl" (path, headers, base64 body) before it is answered.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "logging/panic.h"
#include "runtime/task.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "time/test_pump.h"

extern char** environ;

namespace zelto::auth::client::testing {

inline constexpr std::string_view kStubScript = R"PY(
import base64, json, os, ssl, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

root = sys.argv[1]
lock = threading.Lock()

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?")[0]
        with lock:
            with open(os.path.join(root, "requests.jsonl"), "a") as f:
                f.write(json.dumps({"path": path, "headers": [[k, v] for k, v in self.headers.items()],
                                    "body": base64.b64encode(body).decode()}) + "\n")
        name = path.lstrip("/").replace("/", "_")
        base = os.path.join(root, name)
        if os.path.exists(base + ".stall"):
            time.sleep(60)
            return
        deadline = time.time() + 30
        while os.path.exists(base + ".hold") and time.time() < deadline:
            time.sleep(0.01)
        status = 404
        payload = b""
        if os.path.exists(base + ".status"):
            status = int(open(base + ".status").read())
            payload = open(base + ".body", "rb").read()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(payload)

server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(os.path.join(root, "server.pem"), os.path.join(root, "server.key"))
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(os.path.join(root, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(root, "port.tmp"), os.path.join(root, "port"))
deadline = time.time() + 600
threading.Thread(target=server.serve_forever, daemon=True).start()
while time.time() < deadline and os.getppid() != 1:
    time.sleep(0.2)
)PY";

// A CA and a certificate for the name "localhost" (not for its address) signed by it;
// `dir`/ca.pem is what the client trusts.
inline void make_test_certificates(const std::filesystem::path& dir) {
  const std::string d = test_support::shell_quote(dir.string());
  test_support::run_checked(
      "cd " + d +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 30 "
      "-subj /CN=test-ca 2>/dev/null"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr "
      "-subj /CN=localhost 2>/dev/null"
      " && printf 'subjectAltName=DNS:localhost\\n' > san.ext"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 30 "
      "-extfile san.ext 2>/dev/null && echo made");
}

// The Python stand-in, started on a loopback port and ended with the object.
class StubServer {
 public:
  StubServer() {
    make_test_certificates(dir_.path());
    const std::filesystem::path script = dir_.path() / "stub.py";
    std::ofstream(script) << kStubScript;
    std::string python = "/usr/bin/python3";
    std::string script_text = script.string();
    std::string root = dir_.path().string();
    char* argv[] = {python.data(), script_text.data(), root.data(), nullptr};
    if (posix_spawn(&pid_, python.c_str(), nullptr, nullptr, argv, environ) != 0) {
      ADD_FAILURE() << "cannot start the stub server";
      return;
    }
    const auto port_file = dir_.path() / "port";
    for (int i = 0; i < 1000 && !std::filesystem::exists(port_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(port_file);
    in >> port_;
    EXPECT_NE(port_, 0) << "the stub server never reported its port";
  }
  ~StubServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

  std::string url(std::string_view path = "/") const {
    return "https://localhost:" + std::to_string(port_) + std::string(path);
  }
  int port() const noexcept { return port_; }

  std::filesystem::path ca() const { return dir_.path() / "ca.pem"; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  void answer(std::string_view name, int status, std::string_view body) const {
    std::ofstream(dir_.path() / (std::string(name) + ".body"), std::ios::binary) << body;
    std::ofstream(dir_.path() / (std::string(name) + ".status")) << status;
  }
  void flag(std::string_view name, std::string_view kind) const {
    std::ofstream(dir_.path() / (std::string(name) + "." + std::string(kind))) << "";
  }
  void unflag(std::string_view name, std::string_view kind) const {
    std::filesystem::remove(dir_.path() / (std::string(name) + "." + std::string(kind)));
  }
  // The requests so far, one JSON object a line.
  std::string requests() const {
    std::ifstream in(dir_.path() / "requests.jsonl");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // One request's fields as python3 reads them: `expression` over `r` (the request record,
  // with `b` its body decoded and `h` its headers as a dict with lower-case names), printed.
  std::string ask(int index, std::string_view expression) const {
    return test_support::run_python(
        "import base64, json, sys, urllib.parse\n"
        "lines = open(sys.argv[1]).read().splitlines()\n"
        "r = json.loads(lines[int(sys.argv[2])])\n"
        "b = base64.b64decode(r['body'])\n"
        "h = {k.lower(): v for k, v in r['headers']}\n"
        "print(" + std::string(expression) + ")\n",
        test_support::shell_quote((dir_.path() / "requests.jsonl").string()) + " " + std::to_string(index));
  }

 private:
  test_support::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Until `done`, with real sockets moving and virtual time standing.
inline bool pump(time::VirtualTime& vt, const std::function<bool()>& done,
                 std::chrono::milliseconds real_limit = std::chrono::seconds(20)) {
  time::testing::PumpOptions o;
  o.clock = time::testing::Clock::Stands;
  o.real_limit = real_limit;
  return time::testing::pump_until(vt, done, o);
}

// Runs `task` with the sockets moving and virtual time standing: a step that waits on the
// blocking pool (cache files) must not let the clock jump to the next timer of another task.
template <class T>
T drive_standing(time::VirtualTime& vt, runtime::Task<T> task) {
  auto handle = vt.spawn("online_test", std::move(task));
  EXPECT_TRUE(pump(vt, [&] { return handle.is_finished(); }));
  auto out = handle.blocking_join();
  if (!out) zelto::panic("the test's task ended without a value: " + out.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace zelto::auth::client::testing
