// Names the calling thread (the system keeps the first 15 bytes). A thread names itself first
// thing, before it takes any work: named from its starter, it could already be running a host's
// function under the starter's name.
#pragma once

#include <pthread.h>

#include <string_view>

namespace zelto::ffi {

inline void name_this_thread(std::string_view name) {
  char buf[16] = {};
  name.copy(buf, 15);
  pthread_setname_np(pthread_self(), buf);
}

}  // namespace zelto::ffi
