// The steps every operator task shares: taking the next row, forwarding an upstream error, and
// the finishing rules that decide how an operator leaves its two exchanges when its work ends.
//
// A stop travels upstream one exchange at a time: an operator whose output was stopped stops its
// input, and one whose input was stopped stops its output. An operator that ends while a pass is
// still streaming, with neither side stopped, owes its consumer an end of stream; it sends an
// internal error in its place so the consumer never waits for rows that will not come.
#pragma once

#include <optional>
#include <string_view>

#include "runtime/task.h"
#include "zql/execution/concurrency_manager.h"
#include "zql/execution/execution_operator.h"

namespace zelto::zql::execution {

// The next row of an operator task's loop, after the budget check; nothing when the loop ends:
// the consumer stopped, the input ended, or an upstream error arrived (forwarded on). The phase
// is executing on return.
runtime::Task<std::optional<value::Item>> next_row(ItemSender& output, ItemReceiver& input, ConcurrencyManager& budget,
                                                   request::OpProfileData& profile, std::string_view target);

// Forwards `error` downstream; a refusal is only logged at DEBUG under `target`.
runtime::Task<void> forward_error(ItemSender& output, Error error, std::string_view target);

// The finishing rules of an operator task. `operator_name` is the operator's short name ("scan",
// "filter").
runtime::Task<void> finish_operator(ItemSender& output, ItemReceiver& input, bool eos_sent,
                                    std::string_view operator_name, std::string_view target);

// The same rules for an operator that runs inline, whose close cannot wait to send an error.
void finish_inline_operator(ItemSender& output, ItemReceiver& input, bool eos_sent,
                            std::string_view operator_name, std::string_view target);

}  // namespace zelto::zql::execution
