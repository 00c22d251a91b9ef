/*
 * Keeps a process-wide list of the running watches' name sets, which the replaced
 * pthread_setname_np fills before it forwards the call. One mutex guards the list and the sets,
 * since any thread may name a thread at any moment.
 */
#include "test_support/thread_name_watch.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <mutex>
#include <vector>

namespace zelto::test_support {
namespace {

std::mutex& watches_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::set<std::string>*>& watches() {
  static std::vector<std::set<std::string>*> w;
  return w;
}

void note_name(const char* name) {
  std::string kept(name);
  if (kept.size() > 15) kept.resize(15);
  std::lock_guard lock(watches_mutex());
  for (auto* seen : watches()) seen->insert(kept);
}

}  // namespace

ThreadNameWatch::ThreadNameWatch() {
  std::lock_guard lock(watches_mutex());
  watches().push_back(&seen_);
}

ThreadNameWatch::~ThreadNameWatch() { (void)stop(); }

std::set<std::string> ThreadNameWatch::stop() {
  std::lock_guard lock(watches_mutex());
  if (watching_) {
    // Once the pointer is gone no thread can insert into `seen_`, so a second stop(), such as the
    // destructor's, just copies the unchanged set.
    std::erase(watches(), &seen_);
    watching_ = false;
  }
  return seen_;
}

}  // namespace zelto::test_support

extern "C" int pthread_setname_np(pthread_t thread, const char* name) noexcept {
  using Fn = int (*)(pthread_t, const char*);
  static const Fn next = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "pthread_setname_np"));
  zelto::test_support::note_name(name);
  return next != nullptr ? next(thread, name) : ENOSYS;
}
