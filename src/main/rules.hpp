// The two built-in extraction rules of the main sequence.
#pragma once

#include "scrap/entry.hpp"

namespace mainseq {

// "test": the texts of the p elements whose class holds css-svet6u, inside
// the div elements whose class holds css-19re50j.
inline scrap::Entry testRule() {
  scrap::Entry e;
  e.name = "test";
  e.html_tag = "p";
  e.html_context_tag = "div";
  e.html_context_attrs = "class";
  e.html_context_key = "css-19re50j";
  e.aattrs = "class";
  e.attrs_key = "css-svet6u";
  return e;
}

// "script-json": the whole text of every script whose type holds
// application/json.
inline scrap::Entry scriptJsonRule() {
  scrap::Entry e;
  e.name = "script-json";
  e.html_context_tag = "script";
  e.html_context_attrs = "type";
  e.html_context_key = "application/json";
  return e;
}

}  // namespace mainseq
