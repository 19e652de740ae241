// Small builders that make a page tree read like its markup in a test.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "scrap/tree.hpp"

namespace scrap_test {

using Attrs = std::vector<std::pair<std::string, std::string>>;

inline scrap::HtmlNode txt(std::string text) { return scrap::newText(std::move(text)); }

// An element with attributes, set in the order given.
template <class... Kids>
scrap::HtmlNode elA(std::string tag, const Attrs& attrs, Kids... kids) {
  scrap::HtmlNode e = scrap::newElement(std::move(tag));
  auto table = scrap::newAttrTable();
  for (const auto& [k, v] : attrs) table->set(k, v);
  scrap::setAttrs(e, table);
  (scrap::add(e, std::move(kids)), ...);
  return e;
}

// An element without an attribute table.
template <class... Kids>
scrap::HtmlNode el(std::string tag, Kids... kids) {
  scrap::HtmlNode e = scrap::newElement(std::move(tag));
  (scrap::add(e, std::move(kids)), ...);
  return e;
}

}  // namespace scrap_test
