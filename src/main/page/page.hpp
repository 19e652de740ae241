// The page parse: a tolerant reader of HTML written in the manner of XML,
// turning the page text into the page tree.
#pragma once

#include <string_view>

#include "scrap/tree.hpp"

namespace page {

// The root of a new tree for the page text: the single top-level node, or
// the "document" element holding all top-level nodes. Markup errors are
// repaired, never reported; a numeric character reference whose value does
// not fit 32 signed bits fails with RangeDefect, a decimal one beyond 64
// signed bits with OverflowDefect.
scrap::HtmlNode parseHtml(std::string_view text);

}  // namespace page
