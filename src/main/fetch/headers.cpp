// The header table.
#include <string>

#include "chars/chars.hpp"
#include "main/fetch/fetch.hpp"

namespace fetch {
namespace {

const HttpHeaders::Entry* find(const HttpHeaders& headers, std::string_view name) {
  auto it = headers.index.find(chars::lowerAscii(name));
  return it == headers.index.end() ? nullptr : &headers.entries[it->second];
}

}  // namespace

HttpHeaders newHttpHeaders() { return {}; }

void addHeader(HttpHeaders& headers, std::string_view name, std::string_view value) {
  std::string key = chars::lowerAscii(name);
  auto [it, added] = headers.index.try_emplace(key, headers.entries.size());
  if (added) headers.entries.push_back({std::move(key), {}});
  headers.entries[it->second].values.emplace_back(value);
}

bool hasHeader(const HttpHeaders& headers, std::string_view name) {
  return find(headers, name) != nullptr;
}

std::string_view headerValue(const HttpHeaders& headers, std::string_view name) {
  const HttpHeaders::Entry* e = find(headers, name);
  return e && !e->values.empty() ? std::string_view(e->values.front()) : std::string_view();
}

std::size_t headerCount(const HttpHeaders& headers) { return headers.entries.size(); }

}  // namespace fetch
