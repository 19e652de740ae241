// The JSON structure dump: path lines and member listings for member
// objects, array summaries and element lines for arrays, printed through
// trace lines and raw writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "main/json/json.hpp"

namespace dump {

// Walks one value: the member objects and member arrays of an object, or an
// array itself. A value of length 0 prints nothing.
void do_another_loop(const json::JsonValue& value, std::string_view pathPrefix);

// Prints an object that is the value of member memberKey (its path line and
// member listing) and walks it. value must be an object.
void do_loop(const json::JsonValue& value, std::string_view pathPrefix, std::string_view memberKey);

// Prints an array (its summary and one element line per element) and walks
// its elements. value must be an array; memberKey is empty for an array that
// is no member.
void do_array_loop(const json::JsonValue& value, std::string_view pathPrefix,
                   std::string_view memberKey);

// Where one element's compact JSON stands in a list text.
struct Span {
  std::size_t start;
  std::size_t size;
};

// "@[" + the compact JSON of each element, joined by ", ", + "]". With
// spans, also where each element's text stands in it.
std::string jsonListText(const json::Elems& elements, std::vector<Span>* spans = nullptr);

}  // namespace dump
