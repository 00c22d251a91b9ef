#include "zql/execution/scan/scan_support.h"

#include <fmt/format.h>

#include <string>

#include "logging/log.h"

namespace zelto::zql::execution::scan {

runtime::Task<bool> send_error(ItemSender& output, Error error, std::string_view prefix, std::string_view target) {
  auto answer = co_await output.error(std::move(error));
  if (answer) co_return true;
  const auto& refused = answer.error();
  ZLOG_DEBUG(target, fmt::format("{}{}", prefix, refused ? errors::log_text(*refused) : std::string("(error unavailable)")));
  co_return false;
}

void end_without_consumer(ItemSender& output, ItemReceiver& input) {
  output.stop();
  input.stop();
}

}  // namespace zelto::zql::execution::scan
