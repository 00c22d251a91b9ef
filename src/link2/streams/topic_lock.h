#pragma once
// Topic locks: a link carries at most one stream per (topic, side) at a time, where the side says
// who opened it (client: this peer connected; server: the peer did). A stream holds its lock from
// the moment its topic is known until it ends, and gives it back exactly once.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "link2/streams/datastream.h"

namespace zelto::link2::streams {

enum class TopicSide : std::uint8_t { Client, Server };
std::string_view to_string(TopicSide side);

class TopicPool;

class TopicLock {
 public:
  TopicLock(TopicLock&& o) noexcept : topic_(o.topic_), side_(o.side_), held_(std::exchange(o.held_, false)) {}
  TopicLock& operator=(TopicLock&& o) noexcept;
  TopicLock(const TopicLock&) = delete;
  TopicLock& operator=(const TopicLock&) = delete;
  // A held lock destroyed without `unlock` keeps its pair in the pool: the topic stays blocked on
  // this link, so the mistake is logged loudly.
  ~TopicLock();

  // Gives the pair back to its pool; a pool that does not hold it is a broken invariant.
  void unlock(TopicPool& pool);
  bool held() const { return held_; }
  const Topic& topic() const { return topic_; }
  TopicSide side() const { return side_; }
  std::string debug() const;

 private:
  friend class TopicPool;
  TopicLock(Topic topic, TopicSide side) : topic_(topic), side_(side), held_(true) {}
  void leaked();
  Topic topic_;
  TopicSide side_;
  bool held_;
};

class TopicPool {
 public:
  // A lock on the pair, or nothing when the pool already holds it.
  std::optional<TopicLock> lock_topic(const Topic& topic, TopicSide side);
  bool holds(const Topic& topic, TopicSide side) const;
  std::size_t size() const { return in_use_.size(); }
  std::string debug() const;

 private:
  friend class TopicLock;
  struct Hash {
    std::size_t operator()(const std::pair<Topic, TopicSide>& p) const noexcept {
      return std::hash<Topic>{}(p.first) * 31 + static_cast<std::size_t>(p.second);
    }
  };
  std::unordered_set<std::pair<Topic, TopicSide>, Hash> in_use_;
};

}  // namespace zelto::link2::streams
