/*
 * Fills argument values into a copy of a scan's pushed condition before it goes to the store, and
 * gives operators a common way to report an error and to end both exchanges when it is refused.
 */
#include "zql/execution/scan/scan_support.h"

#include <fmt/format.h>

#include <string>

#include "logging/log.h"
#include "zql_shared/scalar_expr/subexpr.h"

namespace zelto::zql::execution::scan {

namespace {

using zql_shared::ScalarExpr;

void bind_parameters(ScalarExpr& e, const types::Value::Object& arguments) {
  if (const auto* p = e.get_if<ScalarExpr::Parameter>()) {
    auto it = arguments.find(p->name);
    // The assignment replaces the node that p points into, so p must not be read after it. A name
    // without an argument leaves the node as it is.
    if (it != arguments.end()) e = ScalarExpr::literal(it->second);
    return;
  }
  zql_shared::for_each_subexpr(e, [&](ScalarExpr& x) { bind_parameters(x, arguments); });
}

bool has_parameter(const ScalarExpr& e) {
  return zql_shared::any_subexpr(e, [](const ScalarExpr& x) { return x.get_if<ScalarExpr::Parameter>() != nullptr; });
}

}  // namespace

std::optional<access::ScanDescriptor> with_bound_parameters(const access::ScanDescriptor& scan,
                                                            const types::Value::Object& arguments) {
  const auto* pushed = scan.operation.if_collection();
  if (pushed == nullptr || !has_parameter(pushed->condition)) return std::nullopt;
  // The caller's scan stays untouched, so its parameters can be bound again with other arguments.
  access::ScanDescriptor bound = scan;
  bind_parameters(std::get<access::ScanOperation::Collection>(bound.operation.node).condition, arguments);
  return bound;
}

runtime::Task<bool> send_error(ItemSender& output, Error error, std::string_view prefix, std::string_view target) {
  auto answer = co_await output.error(std::move(error));
  if (answer) co_return true;
  const auto& refused = answer.error();
  // The refused error may be absent, so it is tested before it is read.
  ZLOG_DEBUG(target, fmt::format("{}{}", prefix, refused ? errors::log_text(*refused) : std::string("(error unavailable)")));
  co_return false;
}

void end_without_consumer(ItemSender& output, ItemReceiver& input) {
  output.stop();
  input.stop();
}

}  // namespace zelto::zql::execution::scan
