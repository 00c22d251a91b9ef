/*
 * The pool's set decides who may hold a pair of topic and side, and a TopicLock is a movable token
 * for one entry in it. `lock_topic` inserts the pair, `unlock` erases it and marks the token
 * spent. A token destroyed or overwritten while held is only logged, so its pair stays taken.
 */
#include "link2/streams/topic_lock.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "logging/panic.h"

namespace zelto::link2::streams {

namespace {
constexpr std::string_view kTarget = "zelto::link2::streams::topic_lock";
}

std::string_view to_string(TopicSide side) { return side == TopicSide::Client ? "Client" : "Server"; }

TopicLock& TopicLock::operator=(TopicLock&& o) noexcept {
  if (this != &o) {
    if (held_) leaked();
    topic_ = o.topic_;
    side_ = o.side_;
    // The source gives up its hold, so its destructor stays quiet and the pair cannot be unlocked
    // through both objects.
    held_ = std::exchange(o.held_, false);
  }
  return *this;
}

TopicLock::~TopicLock() {
  if (held_) leaked();
}

void TopicLock::leaked() {
  held_ = false;
  ZLOG_ERROR(kTarget,
             "Topic lock was dropped without being unlocked. This is definitely a bug in Zelto, please report it! This "
             "may cause failures to reopen streams with this topic on this connection. The only existing mitigation is "
             "to restart the connection between the peers, by either restarting one of them, or letting a minute go "
             "by with no streams open between them.",
             logging::field("topic", topic_.str()), logging::field("side", std::string(to_string(side_))),
             logging::field("trace", logging::Backtrace::capture().to_string()));
}

void TopicLock::unlock(TopicPool& pool) {
  // `held_` is tested first, so a spent or moved-from token panics without erasing a pair that
  // another lock may have taken since.
  if (!held_ || pool.in_use_.erase({topic_, side_}) == 0) zelto::panic("A topic lock was unlocked twice");
  held_ = false;
}

std::string TopicLock::debug() const {
  if (!held_) return "TopicLock(None)";
  return fmt::format("TopicLock({}, {})", topic_.view(), to_string(side_));
}

std::optional<TopicLock> TopicPool::lock_topic(const Topic& topic, TopicSide side) {
  // The insert is test and claim in one step. The two sides of a topic are separate pairs and can
  // be locked together.
  if (!in_use_.insert({topic, side}).second) return std::nullopt;
  ZLOG_DEBUG(kTarget, "Locked topic", logging::field("topic", topic.str()));
  return TopicLock(topic, side);
}

bool TopicPool::holds(const Topic& topic, TopicSide side) const { return in_use_.contains({topic, side}); }

std::string TopicPool::debug() const {
  std::string out = "{";
  for (const auto& [t, s] : in_use_) out += fmt::format("{}({}, {})", out.size() > 1 ? ", " : "", t.view(), to_string(s));
  return out + "}";
}

}  // namespace zelto::link2::streams
