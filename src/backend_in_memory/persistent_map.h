#pragma once
// PersistentMap: an immutable ordered map whose copies share structure.
//
// Copying a map copies one pointer; a change (insert, erase) builds a new root and copies only
// the nodes on the path to the changed key, so every earlier copy keeps seeing exactly its own
// state, and a reader iterating an earlier copy is never disturbed. The tree is a treap
// (binary search tree by key, heap by a random priority), so paths are O(log n) long on
// average whatever order keys arrive in.
//
// Not thread-safe for concurrent changes of one object; distinct copies may be read and changed
// from different threads (nodes are immutable once shared, and shared through
// std::shared_ptr).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace zelto::backend_in_memory {

template <class K, class V, class Less>
class PersistentMap {
  struct Node;
  using NodePtr = std::shared_ptr<const Node>;
  struct Node {
    K key;
    V value;
    std::uint64_t priority;
    NodePtr left;
    NodePtr right;
    std::size_t size;
  };

 public:
  PersistentMap() = default;

  std::size_t size() const noexcept { return root_ ? root_->size : 0; }
  bool empty() const noexcept { return !root_; }
  void clear() noexcept { root_.reset(); }

  // The value under `key`, or null. `key` may be any type Less compares with K.
  template <class Q>
  const V* find(const Q& key) const {
    const Node* n = root_.get();
    while (n) {
      if (less_(key, n->key)) {
        n = n->left.get();
      } else if (less_(n->key, key)) {
        n = n->right.get();
      } else {
        return &n->value;
      }
    }
    return nullptr;
  }
  template <class Q>
  bool contains(const Q& key) const {
    return find(key) != nullptr;
  }

  // Inserts, or replaces the value of an equal key.
  void insert_or_assign(K key, V value) { root_ = insert(root_, key, value, next_priority()); }

  // Removes `key`; true when it was there.
  template <class Q>
  bool erase(const Q& key) {
    bool found = false;
    auto r = erase(root_, key, found);
    if (found) root_ = std::move(r);
    return found;
  }

  // In-order position in one state of the map; keeps that state alive.
  class Cursor {
   public:
    bool valid() const noexcept { return !stack_.empty(); }
    const K& key() const { return stack_.back()->key; }
    const V& value() const { return stack_.back()->value; }
    void next() {
      const Node* n = stack_.back()->right.get();
      stack_.pop_back();
      descend_left(n);
    }

   private:
    friend class PersistentMap;
    explicit Cursor(NodePtr root) : root_(std::move(root)) {}
    void descend_left(const Node* n) {
      for (; n; n = n->left.get()) stack_.push_back(n);
    }
    NodePtr root_;
    std::vector<const Node*> stack_;  // the current node on top, then ancestors still to visit
  };

  Cursor begin() const {
    Cursor c(root_);
    c.descend_left(root_.get());
    return c;
  }
  // The first entry whose key is not less than `key`.
  template <class Q>
  Cursor lower_bound(const Q& key) const {
    Cursor c(root_);
    for (const Node* n = root_.get(); n;) {
      if (!less_(n->key, key)) {
        c.stack_.push_back(n);
        n = n->left.get();
      } else {
        n = n->right.get();
      }
    }
    return c;
  }

 private:
  static std::uint64_t next_priority() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return rng();
  }
  static std::size_t size_of(const NodePtr& n) noexcept { return n ? n->size : 0; }
  static NodePtr make(K key, V value, std::uint64_t priority, NodePtr left, NodePtr right) {
    auto size = 1 + size_of(left) + size_of(right);
    return std::make_shared<const Node>(
        Node{std::move(key), std::move(value), priority, std::move(left), std::move(right), size});
  }
  static NodePtr with_children(const Node& n, NodePtr left, NodePtr right) {
    return make(n.key, n.value, n.priority, std::move(left), std::move(right));
  }

  NodePtr insert(const NodePtr& t, K& key, V& value, std::uint64_t priority) const {
    if (!t) return make(std::move(key), std::move(value), priority, nullptr, nullptr);
    if (less_(key, t->key)) {
      auto left = insert(t->left, key, value, priority);
      if (left->priority > t->priority) {
        // Rotate right: the new left child becomes the root of this subtree.
        return make(left->key, left->value, left->priority, left->left, with_children(*t, left->right, t->right));
      }
      return with_children(*t, std::move(left), t->right);
    }
    if (less_(t->key, key)) {
      auto right = insert(t->right, key, value, priority);
      if (right->priority > t->priority) {
        return make(right->key, right->value, right->priority, with_children(*t, t->left, right->left), right->right);
      }
      return with_children(*t, t->left, std::move(right));
    }
    return make(t->key, std::move(value), t->priority, t->left, t->right);
  }

  template <class Q>
  NodePtr erase(const NodePtr& t, const Q& key, bool& found) const {
    if (!t) return t;
    if (less_(key, t->key)) {
      auto left = erase(t->left, key, found);
      return found ? with_children(*t, std::move(left), t->right) : t;
    }
    if (less_(t->key, key)) {
      auto right = erase(t->right, key, found);
      return found ? with_children(*t, t->left, std::move(right)) : t;
    }
    found = true;
    return merge(t->left, t->right);
  }

  // Joins two treaps whose keys are all ordered a < b.
  static NodePtr merge(const NodePtr& a, const NodePtr& b) {
    if (!a) return b;
    if (!b) return a;
    if (a->priority > b->priority) return with_children(*a, a->left, merge(a->right, b));
    return with_children(*b, merge(a, b->left), b->right);
  }

  NodePtr root_;
  [[no_unique_address]] Less less_;
};

}  // namespace zelto::backend_in_memory
