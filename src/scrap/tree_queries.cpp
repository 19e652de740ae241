// The descendant search.
#include "scrap/tree.hpp"

#include "main/failure.hpp"
#include "scrap/tree_nodes.hpp"
#include "scrap/tree_walk.hpp"

namespace scrap {

using namespace detail;

namespace {

// The start of a descendant search, which must be an element.
const Element* searchStart(const HtmlNode& start) {
  const Node* s = Access::nodeOf(start);
  if (!s || s->kind != kElement) {
    std::string message = "findAll needs an element as its start, but was given ";
    message += s ? "a " + std::string(nodeKindName(static_cast<NodeKind>(s->kind)))
                 : std::string("no node");
    report::raise(report::Kind::AssertionDefect, std::move(message));
  }
  return asElement(s);
}

}  // namespace

std::vector<HtmlNode> findAll(const HtmlNode& start, std::string_view tag) {
  ROUTINE("findAll");
  const Element* s = searchStart(start);
  ArenaHolds* keeper = Access::arenaOf(start);
  std::vector<HtmlNode> result;
  forEachBelow(s, [&](Node* c) {
    if (c->kind == kElement && tagIs(asElement(c), tag)) result.push_back(Access::share(keeper, c));
  });
  return result;
}

std::vector<std::vector<HtmlNode>> findAll(const HtmlNode& start,
                                           const std::vector<std::string_view>& tags) {
  ROUTINE("findAll");
  const Element* s = searchStart(start);
  ArenaHolds* keeper = Access::arenaOf(start);
  std::vector<std::vector<HtmlNode>> results(tags.size());
  forEachBelow(s, [&](Node* c) {
    if (c->kind != kElement) return;
    for (std::size_t i = 0; i < tags.size(); ++i)
      if (tagIs(asElement(c), tags[i])) results[i].push_back(Access::share(keeper, c));
  });
  return results;
}

}  // namespace scrap
