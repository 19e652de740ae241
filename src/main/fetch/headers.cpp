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

void HeaderValues::add(std::string_view value) {
  std::size_t n = value.size();
  do {
    char low = static_cast<char>(n & 0x7f);
    n >>= 7;
    bytes_ += n ? static_cast<char>(low | 0x80) : low;
  } while (n);
  bytes_ += value;
  ++count_;
}

void HeaderValues::Iterator::decode() {
  prefix_ = size_ = 0;
  if (at_ == end_) return;
  unsigned shift = 0;
  for (;;) {
    auto byte = static_cast<unsigned char>(at_[prefix_++]);
    size_ |= std::size_t{byte & 0x7fu} << shift;
    if (!(byte & 0x80)) break;
    shift += 7;
  }
}

HttpHeaders newHttpHeaders() { return {}; }

void addHeader(HttpHeaders& headers, std::string_view name, std::string_view value) {
  std::string key = chars::lowerAscii(name);
  auto [it, added] = headers.index.try_emplace(key, headers.entries.size());
  if (added) headers.entries.push_back({std::move(key), {}});
  headers.entries[it->second].values.add(value);
}

bool hasHeader(const HttpHeaders& headers, std::string_view name) {
  return find(headers, name) != nullptr;
}

std::string_view headerValue(const HttpHeaders& headers, std::string_view name) {
  const HttpHeaders::Entry* e = find(headers, name);
  return e ? e->values.front() : std::string_view();
}

std::size_t headerCount(const HttpHeaders& headers) { return headers.entries.size(); }

}  // namespace fetch
