// The descendant search.
#include "scrap/tree.hpp"

#include "main/failure.hpp"
#include "scrap/tree_nodes.hpp"
#include "scrap/tree_walk.hpp"

namespace scrap {

using namespace detail;

std::vector<HtmlNode> findAll(const HtmlNode& start, std::string_view tag) {
  ROUTINE("findAll");
  const Node* s = Access::nodeOf(start);
  if (!s || s->kind != kElement) {
    std::string message = "findAll needs an element as its start, but was given ";
    message += s ? "a " + std::string(nodeKindName(static_cast<NodeKind>(s->kind)))
                 : std::string("no node");
    rt::raise(rt::Kind::AssertionDefect, std::move(message));
  }
  ArenaHolds* keeper = Access::arenaOf(start);
  std::vector<HtmlNode> result;
  forEachBelow(asElement(s), [&](Node* c) {
    if (c->kind == kElement && tagIs(asElement(c), tag)) result.push_back(Access::share(keeper, c));
  });
  return result;
}

}  // namespace scrap
