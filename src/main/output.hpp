// The two forms of output on standard output: the trace line and the raw write.
//
// A trace line writes its parts back to back, a newline, and flushes; a failed
// write goes unnoticed but leaves the stream's error flag set. A raw write adds
// nothing and does not flush; it checks the stream after every part and raises
// IOError when the error flag is set or the stream took fewer bytes.
#pragma once

#include <charconv>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace report {

// One part of a line: a byte string (explicit length) or an integer in plain
// decimal. A part only refers to a string; it must not outlive it.
class Part {
 public:
  Part(std::string_view s) : data_(s.data()), size_(s.size()) {}
  Part(const std::string& s) : data_(s.data()), size_(s.size()) {}
  Part(const char* s) : Part(std::string_view(s)) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          !std::is_same_v<I, char>,
                                      int> = 0>
  Part(I value) {
    auto r = std::to_chars(digits_, digits_ + sizeof digits_, value);
    size_ = static_cast<std::size_t>(r.ptr - digits_);
  }

  const char* data() const { return data_ ? data_ : digits_; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data(), size_}; }

 private:
  const char* data_ = nullptr;  // null: the part is the number in digits_
  std::size_t size_ = 0;
  char digits_[24];  // only written, and read, for a number
};

// The stream both forms write to: standard output, unless a test or a
// harness points it elsewhere (for example at a discarded stream).
FILE* stream();
void setStream(FILE* f);

void writeTraceLine(std::initializer_list<Part> parts);
void rawWrite(std::initializer_list<Part> parts);  // raises IOError

template <class... A>
void traceLine(const A&... parts) {
  writeTraceLine({Part(parts)...});
}

template <class... A>
void rawWrite(const A&... parts) {
  rawWrite({Part(parts)...});
}

// Writes out what raw writes left in the stream's buffer. Every exit with a
// status calls it first.
void flushPending();

}  // namespace report
