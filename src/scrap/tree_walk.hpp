// Internal to the page tree: the walk below an element, for the queries.
// Each walk keeps its own stack of open elements, so no depth of the tree can
// exhaust the process stack. A walk that enters the last child of an element
// has nothing left to come back to there, and keeps no entry.
#pragma once

#include <utility>
#include <vector>

#include "scrap/tree_nodes.hpp"

namespace scrap::detail {

// The stack of a walk. The array of the last walk that ended is kept for
// the next, so that the many walks of small subtrees that the extraction
// makes take nothing from the heap; an array that deep nesting made large
// goes back to the heap when its walk ends. A walk that starts while
// another is under way makes an array of its own.
template <class T>
class WalkStack {
 public:
  WalkStack() : items_(std::move(spare())) { items_.clear(); }
  ~WalkStack() {
    if (items_.capacity() <= kKept) spare() = std::move(items_);
  }
  WalkStack(const WalkStack&) = delete;
  WalkStack& operator=(const WalkStack&) = delete;

  bool empty() const { return items_.empty(); }
  T& back() { return items_.back(); }
  void push(const T& item) { items_.push_back(item); }
  void pop() { items_.pop_back(); }

 private:
  static constexpr std::size_t kKept = 1024;
  static std::vector<T>& spare() {
    static thread_local std::vector<T> kept;
    return kept;
  }
  std::vector<T> items_;
};

// The children of an element still to be walked.
struct Open {
  Node* const* next;
  Node* const* end;
};

// Visits every node strictly below element e in document order (pre-order)
// with an explicit stack, so any depth is safe.
template <class Visit>
void forEachBelow(const Element* e, Visit visit) {
  WalkStack<Open> stack;
  Node* const* at = childrenOf(e);
  Node* const* end = at + e->count;
  for (;;) {
    if (at == end) {
      if (stack.empty()) return;
      at = stack.back().next;
      end = stack.back().end;
      stack.pop();
      continue;
    }
    Node* c = *at++;
    visit(c);
    if (c->kind == kElement && asElement(c)->count) {
      if (at != end) stack.push({at, end});
      at = childrenOf(asElement(c));
      end = at + asElement(c)->count;
    }
  }
}

}  // namespace scrap::detail
