#pragma once
// The per-thread last-error message of the older C functions, which return a
// status and leave the message for `zelto_error_message` on the calling thread.
#include <optional>
#include <string_view>

#include "movel_ffi/char_p.h"

namespace zelto::ffi {

// Replaces (and frees) the calling thread's message. A text with an inner NUL
// is a broken invariant: messages are the library's own.
void set_thread_local_error_message(std::string_view text);
void set_thread_local_error_message(movel_ffi::CharPBoxed text);

// Takes the calling thread's message out, leaving the slot empty.
std::optional<movel_ffi::CharPBoxed> take_thread_local_error_message();

}  // namespace zelto::ffi
