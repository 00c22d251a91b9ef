// Names a thread from the thread that started it, so the name is there before the thread runs
// (the system keeps the first 15 bytes).
#pragma once

#include <pthread.h>

#include <string_view>
#include <thread>

namespace zelto::ffi {

inline void name_thread(std::thread& thread, std::string_view name) {
  char buf[16] = {};
  name.copy(buf, 15);
  pthread_setname_np(thread.native_handle(), buf);
}

}  // namespace zelto::ffi
