#pragma once
// Every thread name given while a watch runs, as the process gives it: the binary that links this
// library has its own pthread_setname_np, which notes the name and hands it to the C library's.
// A thread that is started and named while the watch runs is seen however short its life; one
// that never starts never is.
#include <set>
#include <string>

namespace zelto::test_support {

class ThreadNameWatch {
 public:
  ThreadNameWatch();
  ThreadNameWatch(const ThreadNameWatch&) = delete;
  ThreadNameWatch& operator=(const ThreadNameWatch&) = delete;
  ~ThreadNameWatch();
  // Ends the watch and gives the names seen (each as the system keeps it: at most 15 bytes).
  std::set<std::string> stop();

 private:
  std::set<std::string> seen_;
  bool watching_ = true;
};

}  // namespace zelto::test_support
