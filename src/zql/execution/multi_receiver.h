// Fan-in: one operator reading rows from several inputs at once, taking whichever input has a
// row first, so that a slow input never holds back a fast one. The union and intersect scans read
// their child plans through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/task.h"
#include "zql/errors.h"
#include "zql/exchange/exchange.h"
#include "zql/value/item.h"

namespace zelto::zql::request {
class OpProfileData;
}

namespace zelto::zql::execution {

class MultiReceiver {
 public:
  using Receiver = exchange::Receiver<value::Item, errors::Error>;
  using Sender = exchange::Sender<value::Item, errors::Error>;

  // One completed receive of an input.
  struct Arrival {
    std::size_t index = 0;
    exchange::ReceiveResult<value::Item, errors::Error> value;
    // The input had to park before its value came.
    bool waited = false;
  };

  explicit MultiReceiver(std::vector<std::unique_ptr<Receiver>> inputs);

  // The next row and the index of the input it came from. Nothing when every input has ended
  // (closed, or delivered its end-of-stream row), when `output` is stopped (a row received then
  // is dropped) or when an input delivered an error, which is forwarded to `output` first.
  runtime::Task<std::optional<std::pair<value::Item, std::size_t>>> receive_next(
      Sender& output, std::shared_ptr<request::OpProfileData> profile);

  // Called before the owner feeds its inputs' producers the row of a new pass. Ends the previous
  // pass, if any, on every input: reads each input that has not ended to its end of stream,
  // dropping what it delivers; then forgets which inputs ended and asks every producer to start
  // clean. An owner that ended a pass early (a consumer's
  // restart, an early out) must not reset producers still in the middle of theirs: a producer
  // that abandons its pass asks its own input to restart, and that request can land after the
  // next pass's row was queued, leaving producer and owner waiting on each other.
  runtime::Task<void> start_pass();

  // Times a call found no input ready and had to wait; stands in for a receiver's yields in the
  // owner's budget check.
  std::uint64_t wait_count() const noexcept { return wait_count_; }
  const std::vector<std::unique_ptr<Receiver>>& inputs() const noexcept { return inputs_; }
  bool is_finished(std::size_t index) const { return finished_.contains(index); }

 private:
  std::vector<std::unique_ptr<Receiver>> inputs_;
  std::unordered_set<std::size_t> finished_;
  std::uint64_t wait_count_ = 0;
  // A pass was fed since creation: its producers owe an end of stream.
  bool pass_fed_ = false;
  // Values that inputs delivered while another input won the race; handled before any new
  // receive, in arrival order.
  std::deque<Arrival> arrived_;
};

}  // namespace zelto::zql::execution
