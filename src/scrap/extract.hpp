// The rule extraction: runs each rule of a list over a page tree, prints its
// trace and appends the accepted texts to the rule's content.
#pragma once

#include "scrap/entry.hpp"
#include "scrap/tree.hpp"

namespace scrap {

// Runs the rules of entries, in order, over the tree below root, appending
// what each collects to its content; a rule without html_tag collects the
// inner texts of its context elements and ends the call. Returns a deep copy
// of entries as they stand at the end. root must be an element.
RuleList getEntryFromHtml(RuleList& entries, const HtmlNode& root);

}  // namespace scrap
