/*
 * Turns the name of a character reference into its code point by binary search, so
 * kNamedReferences must stay sorted bytewise by name; 0 means the name is unknown.
 */
#include <algorithm>

#include "main/page/entities.hpp"

namespace page {

std::uint32_t lookupNamedReference(std::string_view name) {
  const NamedReference* begin = kNamedReferences;
  const NamedReference* end = kNamedReferences + kNamedReferenceCount;
  const NamedReference* at = std::lower_bound(
      begin, end, name, [](const NamedReference& entry, std::string_view wanted) {
        return std::string_view(entry.name, entry.length) < wanted;
      });
  if (at == end || std::string_view(at->name, at->length) != name) return 0;
  return at->codePoint;
}

}  // namespace page
