#include "ffi/errors/last_error.h"

#include "logging/panic.h"
#include "zelto.h"

namespace zelto::ffi {
namespace {

// Trivially destructible, so it can still be read once the slot itself has been destroyed.
thread_local bool t_slot_destroyed = false;

struct Slot {
  std::optional<movel_ffi::CharPBoxed> message;
  ~Slot() { t_slot_destroyed = true; }
};

thread_local Slot t_slot;

Slot& slot() {
  if (t_slot_destroyed) zelto::panic("last-error slot used during thread teardown");
  // Reached once: the compiler would otherwise pass the slot's initialisation guard and call into
  // the dynamic loader again at each use.
  Slot* reached = &t_slot;
  asm("" : "+r"(reached));
  return *reached;
}

}  // namespace

void set_thread_local_error_message(std::string_view text) {
  slot().message = movel_ffi::CharPBoxed::from_text(text);
}

void set_thread_local_error_message(movel_ffi::CharPBoxed text) { slot().message = std::move(text); }

std::optional<movel_ffi::CharPBoxed> take_thread_local_error_message() {
  auto& s = slot();
  auto out = std::move(s.message);
  s.message.reset();
  return out;
}

}  // namespace zelto::ffi

char_p_boxed_t zelto_error_message(void) {
  auto message = zelto::ffi::take_thread_local_error_message();
  if (!message) return nullptr;
  return std::move(*message).release();
}
