/*
 * Each call gives out the held-back attachments turn if there is one; otherwise it draws a round
 * number and compares it with both weights, the rounds being refilled from the template once they
 * run out.
 */
#include "peer/service/scheduler/round_robin.h"

#include "logging/panic.h"

namespace zelto::peer::service::scheduler {

std::uint64_t IWRRScheduler::next_round() {
  if (rounds_.is_empty()) {
    if (round_template_.is_empty()) zelto::panic("iterator is cyclic");
    rounds_ = round_template_;
  }
  const std::uint64_t r = rounds_.start;
  // The last round sets a flag instead of stepping past `end`, so an `end` at the largest value
  // cannot wrap.
  if (rounds_.start < rounds_.end)
    ++rounds_.start;
  else
    rounds_.exhausted = true;
  return r;
}

Preference IWRRScheduler::next() {
  if (pending_) {
    Preference p = *pending_;
    pending_.reset();
    return p;
  }
  const std::uint64_t r = next_round();
  const bool docs = docs_weight_ >= r;
  const bool atts = atts_weight_ >= r;
  if (docs && atts) {
    // Both have a turn in this round: the attachments' turn comes with the next call.
    pending_ = Preference(kAttachmentsFirst);
    return kDocsFirst;
  }
  if (docs) return kDocsFirst;
  if (atts) return kAttachmentsFirst;
  zelto::panic("always picks a schedule");
}

}  // namespace zelto::peer::service::scheduler
