// JSON text fed to nlohmann's parser through an iterator that records how far the parser has
// read, so that a reader on its SAX interface can say where a fault was found:
// " at line {line} column {column}" (line from 1; column = bytes of that line read).
//
// The parser pulls bytes one at a time; it reads one byte beyond a number (or hits the end)
// before reporting it, and reports every other token as soon as its last byte was read.
// `token_end` and `number_end` undo that look-ahead.
//
// One parse at a time: the iterators point into the object, which therefore neither copies
// nor moves. Any thread.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace launcher_lib::json_text {

class TrackedText {
  struct Cursor {
    std::size_t read = 0;
    bool at_end = false;
  };

 public:
  // What the parser reads through; `begin()` to `end()`.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    Iterator() = default;
    Iterator(const char* at, const char* base, Cursor* cursor)
        : at_(at), base_(base), cursor_(cursor) {}

    reference operator*() const { return *at_; }
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    // The parser compares with the end before each byte: equality is how the end is seen.
    bool operator==(const Iterator& other) const;

   private:
    const char* at_ = nullptr;
    const char* base_ = nullptr;
    Cursor* cursor_ = nullptr;
  };

  explicit TrackedText(std::string_view text) : text_(text) {}
  TrackedText(const TrackedText&) = delete;
  TrackedText& operator=(const TrackedText&) = delete;

  Iterator begin() { return {text_.data(), text_.data(), &cursor_}; }
  Iterator end() { return {text_.data() + text_.size(), text_.data(), &cursor_}; }

  // Bytes read, up to the last byte of the token just reported.
  std::size_t token_end() const { return cursor_.read; }
  // The same for a number just reported.
  std::size_t number_end() const;
  // The same for the token the parser refused with `error`: a complete number that it refuses
  // (out of range, or not allowed where it stands) was followed by a byte of look-ahead.
  std::size_t error_end(const nlohmann::detail::exception& error) const;

  // The first offset from `from` on that is not JSON white space (or the text's size).
  std::size_t skip_white_space(std::size_t from) const;
  // The byte at `offset`, or '\0' past the end.
  char at(std::size_t offset) const { return offset < text_.size() ? text_[offset] : '\0'; }

  // " at line {line} column {column}" once `offset` bytes were read (at most the whole text).
  std::string position(std::size_t offset) const;

 private:
  std::string_view text_;
  Cursor cursor_;
};

}  // namespace launcher_lib::json_text
