// What the attachment benchmarks share: the test host (a two-worker runtime, a registry with the parameter store
// and the executor), a scratch directory removed at the end, the attachment component opened over
// a directory of it, and the CPU clocks and b3sum runs the comparisons are measured with.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "blob_storage/config.h"
#include "blob_storage/dynamic/dynamic_blob_store.h"
#include "configuration/host_test_support.h"
#include "configuration/service_names.h"
#include "peer/attachments/attachments.h"
#include "runtime/runtime.h"
#include "types/ids/peer_id.h"

extern char** environ;

namespace zelto::bench {

struct AttachmentsEnv {
  // The scratch directory goes under `base`.
  explicit AttachmentsEnv(const char* base = "/tmp") {
    std::string tmpl = std::string(base) + "/zelto-att-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) fail("no scratch directory under " + std::string(base));
    dir = tmpl;
  }
  ~AttachmentsEnv() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  AttachmentsEnv(const AttachmentsEnv&) = delete;
  AttachmentsEnv& operator=(const AttachmentsEnv&) = delete;

  template <class T>
  T run(runtime::Task<T> task) {
    return host.run(std::move(task));
  }

  // A component over `<dir>/<sub>/zelto_attachments` (made when missing), files in plain files.
  std::shared_ptr<peer::attachments::Attachments> open(const std::string& sub) {
    const auto root = dir / sub;
    std::filesystem::create_directories(root / "zelto_attachments");
    std::filesystem::create_directories(root / "tmp");
    blob_storage::BlobStoreConfig config;
    config.working_dir = root / "zelto_attachments";
    config.temp_dir = root / "tmp";
    config.registry = registry;
    auto store = run(blob_storage::DynamicBlobStore::create(
        std::move(config).dyn_storage_choice(blob_storage::DynStorageChoice::fs())));
    if (!store) fail("blob store: " + store.error().message());
    auto built = run(peer::attachments::Attachments::create(peer::attachments::Attachments::Parts{
        .local_peer_id = types::PeerId{base::PeerPubkey(std::vector<std::uint8_t>(33, 1))},
        .blob_store = std::move(*store),
        .shared_blob_store = nullptr,
        .directory = root / "zelto_attachments",
        .registry = registry,
        .passphrase = std::nullopt,
        .metadata_ahead = nullptr,
    }));
    if (!built) fail("component: " + built.error().message());
    return *built;
  }

  void close(std::shared_ptr<peer::attachments::Attachments>& component) {
    if (!component) return;
    auto residue = run(component->shutdown());
    (void)residue;
    component.reset();
  }

  [[noreturn]] static void fail(const std::string& what) {
    std::fprintf(stderr, "benchmark set-up failed: %s\n", what.c_str());
    std::exit(1);
  }

  configuration::test_host::Host host{2};
  const service_registry::ServiceRegistry& registry = host.registry();
  std::filesystem::path dir;
};

inline double seconds_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// CPU seconds (user + system) of every thread of this process so far: the component works on
// the runtime's threads, not only on the one that waits for it.
inline double process_cpu_now() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return seconds_of(ru.ru_utime) + seconds_of(ru.ru_stime);
}

inline double thread_cpu_now() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct B3sumRun {
  double cpu_secs = -1;  // user + system of the child
  std::string hex;       // the digest it printed
};

// `b3sum --num-threads 1 path`, its CPU time and the digest it printed.
inline B3sumRun run_b3sum(const std::string& path) {
  int out[2];
  if (::pipe(out) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  const char* argv[] = {"b3sum", "--num-threads", "1", path.c_str(), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "b3sum", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  B3sumRun r;
  if (rc != 0) {
    ::close(out[0]);
    return r;
  }
  char buf[256];
  for (int i = 0; i < 64; ++i) {
    auto n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    r.hex.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  r.cpu_secs = seconds_of(ru.ru_utime) + seconds_of(ru.ru_stime);
  r.hex = r.hex.substr(0, r.hex.find(' '));
  return r;
}

inline std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (auto b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

}  // namespace zelto::bench
