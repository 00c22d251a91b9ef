#pragma once
// The one parking primitive under every waiting operation of the runtime
// layer (channels, semaphore, join handles, task sets).
//
// A waiter is parked on a WaitList that belongs to a WaitCore and is guarded
// by the core's mutex. Whoever takes the node off the list (a waker, or the
// cancellation handler) owns its completion, so a wake and a cancellation that
// race resolve under that mutex: exactly one of them completes the waiter.
// Wakers only signal; the woken coroutine re-reads the shared state itself
// (a cancelled receive therefore never holds a message), except where a
// grant must be handed over for fairness (semaphore permits): then the grant
// is recorded in the node before it is completed, and a grant that loses the
// race with cancellation is handed on by the cancellation handler.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <type_traits>
#include <utility>
#include <vector>

namespace zelto::runtime::detail {

// Every wait of the layer is awaited by a Task, so its handler is always the
// coroutine's own resumption handler: kept as it is, with no type erasure and
// no allocation of its own. Its executor is the waiting task's.
using WaitHandler = boost::asio::detail::awaitable_handler<boost::asio::any_io_executor, boost::system::error_code>;

struct WaitNode;

// A FIFO of parked waiters, linked through the nodes themselves so that
// parking allocates nothing. A parked node holds a reference to itself, which
// is how the list keeps it alive; unparking drops it. Guarded by the owning
// core's mutex, like everything else here.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList();

  bool empty() const { return head_ == nullptr; }
  std::shared_ptr<WaitNode> front() const;

  class iterator {
   public:
    explicit iterator(WaitNode* n) : n_(n) {}
    const std::shared_ptr<WaitNode>& operator*() const;
    iterator& operator++();
    bool operator==(const iterator& o) const { return n_ == o.n_; }

   private:
    WaitNode* n_;
  };
  iterator begin() const { return iterator(head_); }
  iterator end() const { return iterator(nullptr); }

 private:
  friend class WaitCore;
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

struct WaitNode {
  // Exactly one of the two is used: an asynchronous waiter's handler, or a
  // synchronous waiter's semaphore.
  std::optional<WaitHandler> handler;  // emplaced: the handler has no move assignment
  std::binary_semaphore* sync = nullptr;
  WaitList* list = nullptr;  // the list it is parked on; null once taken off
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  std::shared_ptr<WaitNode> self;  // set while parked
  std::size_t want = 0;  // what the waiter asks for (semaphore permits)
  int status = 0;        // what the waker decided (primitive-specific)
};

inline std::shared_ptr<WaitNode> WaitList::front() const { return head_->self; }
inline const std::shared_ptr<WaitNode>& WaitList::iterator::operator*() const { return n_->self; }
inline WaitList::iterator& WaitList::iterator::operator++() {
  n_ = n_->next;
  return *this;
}

// Nodes come from Asio's per-thread recycling cache: a wait is short-lived and allocated on the
// thread that runs the waiting coroutine, so a worker keeps reusing the same
// few blocks. Memory freed on another thread simply goes back to the heap.
inline std::shared_ptr<WaitNode> make_wait_node() {
  return std::allocate_shared<WaitNode>(boost::asio::recycling_allocator<WaitNode>());
}

// A completion to run after the core's mutex is released.
struct Ready {
  std::shared_ptr<WaitNode> node;
  boost::system::error_code ec;
};
// Held on the waker's stack: most wakes take one waiter or a few, and a heap block for each would
// cost more than the wake.
using ReadyList = boost::container::small_vector<Ready, 4>;

inline void complete(Ready r) {
  if (r.node->sync != nullptr) {
    r.node->sync->release();
    return;
  }
  WaitHandler h(std::move(*r.node->handler));
  r.node->handler.reset();
  // Held until the post has returned: a task's executor keeps its runtime's
  // io_context alive, and the woken task may finish, and its runtime be
  // dropped by another thread, before this thread is out of the post.
  boost::asio::any_io_executor ex = h.get_executor();
  boost::asio::post(ex, [h = std::move(h), ec = r.ec]() mutable { std::move(h)(ec); });
}

inline void complete_all(ReadyList& ready) {
  for (auto& r : ready) complete(std::move(r));
  ready.clear();
}

class WaitCore {
 public:
  virtual ~WaitCore() = default;
  std::mutex mu;

  // Called under `mu` after a cancelled waiter left `list`: a primitive that
  // grants in order hands what the head may now take to the next waiters.
  virtual void after_cancel(WaitList& /*list*/, ReadyList& /*ready*/) {}

  static void park(WaitList& list, const std::shared_ptr<WaitNode>& node) {
    node->list = &list;
    node->self = node;
    node->next = nullptr;
    node->prev = list.tail_;
    if (list.tail_ != nullptr) {
      list.tail_->next = node.get();
    } else {
      list.head_ = node.get();
    }
    list.tail_ = node.get();
  }
  // Takes the node off its list; the caller then owns its completion (and
  // must hold its own reference to the node).
  static void unpark(WaitNode& node) {
    WaitList& list = *node.list;
    if (node.prev != nullptr) {
      node.prev->next = node.next;
    } else {
      list.head_ = node.next;
    }
    if (node.next != nullptr) {
      node.next->prev = node.prev;
    } else {
      list.tail_ = node.prev;
    }
    node.prev = node.next = nullptr;
    node.list = nullptr;
    node.self.reset();
  }
  // Takes every waiter of `list` off it with the given completion code.
  static void wake_all(WaitList& list, ReadyList& ready, boost::system::error_code ec = {}) {
    while (!list.empty()) {
      auto node = list.front();
      unpark(*node);
      ready.push_back({std::move(node), ec});
    }
  }
  static void wake_one(WaitList& list, ReadyList& ready) {
    if (list.empty()) return;
    auto node = list.front();
    unpark(*node);
    ready.push_back({std::move(node), {}});
  }
};

// A list that dies with waiters still on it (its core is being destroyed,
// so nobody can wake them) lets go of them, as a list of owning pointers would.
inline WaitList::~WaitList() {
  while (head_ != nullptr) {
    auto node = head_->self;
    WaitCore::unpark(*node);
  }
}

// Installed in the waiting operation's cancellation slot. Holds the core
// weakly: a late emission after the core is gone does nothing.
class CancelWait {
 public:
  CancelWait(std::weak_ptr<WaitCore> core, std::shared_ptr<WaitNode> node)
      : core_(std::move(core)), node_(std::move(node)) {}
  void operator()(boost::asio::cancellation_type_t) {
    auto core = core_.lock();
    if (!core) return;
    ReadyList ready;
    {
      std::lock_guard lk(core->mu);
      if (node_->list == nullptr) return;  // already woken: the wake wins
      WaitList& list = *node_->list;
      WaitCore::unpark(*node_);
      ready.push_back({node_, boost::asio::error::operation_aborted});
      core->after_cancel(list, ready);
    }
    complete_all(ready);
  }

 private:
  std::weak_ptr<WaitCore> core_;
  std::shared_ptr<WaitNode> node_;
};

// Called where a task goes on through a runtime primitive without waiting: what its current
// handler woke so far sits in this worker's own queue until the handler returns, and a task that
// keeps going may not return for long, so the other workers get those tasks now.
void share_deferred_wakes() noexcept;

// Waits on `list` of `core` until `ready_now(core)` holds, evaluated under the
// core's mutex, first at once and then whenever a waker takes the node off.
// `ready_now` may change the state (take a grant). Completes with
// operation_aborted when cancelled before a wake; a wake that came first
// stands.
template <class Core, class Base, class Pred, class Token>
auto async_wait(std::shared_ptr<Core> core, WaitList Base::*list, std::shared_ptr<WaitNode> node,
                Pred ready_now, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [core = std::move(core), list, node = std::move(node),
       ready_now = std::move(ready_now)](auto handler) mutable {
        static_assert(std::is_same_v<decltype(handler), WaitHandler>, "waits are awaited with use_awaitable");
        std::unique_lock lk(core->mu);
        if (ready_now(*core)) {
          lk.unlock();
          boost::asio::any_io_executor ex = handler.get_executor();
          boost::asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
          return;
        }
        node->handler.emplace(std::move(handler));
        auto slot = node->handler->get_cancellation_slot();
        if (slot.is_connected())
          slot.template emplace<CancelWait>(std::weak_ptr<WaitCore>(core), node);
        WaitCore::park(static_cast<Base&>(*core).*list, node);
      },
      token);
}

// The synchronous form for blocking callers: parks the calling thread.
// Not cancellable.
template <class Core, class Base, class Pred>
void blocking_wait(Core& core, WaitList Base::*list, const std::shared_ptr<WaitNode>& node, Pred ready_now) {
  std::binary_semaphore sem(0);
  {
    std::lock_guard lk(core.mu);
    if (ready_now(core)) return;
    node->sync = &sem;
    WaitCore::park(static_cast<Base&>(core).*list, node);
  }
  sem.acquire();
}

}  // namespace zelto::runtime::detail
