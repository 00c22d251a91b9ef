#include "test_support/threads.h"

#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace zelto::test_support {

std::string this_thread_name() {
  char buf[16] = {};
  ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
  return buf;
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  std::error_code ec;
  // A thread can end between listing the folder and reading its name: it is then not counted.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(entry.path() / "comm");
    std::string name;
    if (in && std::getline(in, name)) names.push_back(name);
  }
  return names;
}

std::size_t thread_count() { return thread_names().size(); }

std::size_t count_threads(std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& name : thread_names()) n += name.starts_with(prefix) ? 1 : 0;
  return n;
}

}  // namespace zelto::test_support
