// Internal to the page tree: the walk below an element, for the queries.
// Each walk keeps its own stack of open elements, so no depth of the tree can
// exhaust the process stack. A walk that enters the last child of an element
// has nothing left to come back to there, and keeps no entry.
#pragma once

#include <vector>

#include "scrap/tree_nodes.hpp"

namespace scrap::detail {

// The children of an element still to be walked.
struct Open {
  Node* const* next;
  Node* const* end;
};

// Visits every node strictly below element e in document order (pre-order)
// with an explicit stack, so any depth is safe.
template <class Visit>
void forEachBelow(const Element* e, Visit visit) {
  std::vector<Open> stack;
  Node* const* at = childrenOf(e);
  Node* const* end = at + e->count;
  for (;;) {
    if (at == end) {
      if (stack.empty()) return;
      at = stack.back().next;
      end = stack.back().end;
      stack.pop_back();
      continue;
    }
    Node* c = *at++;
    visit(c);
    if (c->kind == kElement && asElement(c)->count) {
      if (at != end) stack.push_back({at, end});
      at = childrenOf(asElement(c));
      end = at + asElement(c)->count;
    }
  }
}

}  // namespace scrap::detail

