/*
 * Counts, in a cursor the iterators share, how many bytes the parser has advanced past and whether
 * it has compared equal with the end. That count is then turned into the offset of a fault and
 * into a line and column.
 */
#include "json/tracked_text.h"

#include <algorithm>

#include <fmt/format.h>

namespace launcher_lib::json_text {

TrackedText::Iterator& TrackedText::Iterator::operator++() {
  ++at_;
  cursor_->read = static_cast<std::size_t>(at_ - base_);
  return *this;
}

bool TrackedText::Iterator::operator==(const Iterator& other) const {
  const bool equal = at_ == other.at_;
  if (equal && cursor_ != nullptr)
    cursor_->at_end = true;
  return equal;
}

std::size_t TrackedText::number_end() const {
  // Before the end, the last byte read was a number's look-ahead, so one byte is taken off; at the
  // end there was no look-ahead to take off.
  return cursor_.at_end || cursor_.read == 0 ? cursor_.read : cursor_.read - 1;
}

std::size_t TrackedText::error_end(const nlohmann::detail::exception& error) const {
  const bool after_number =
      error.id == 406 ||
      std::string_view(error.what()).find("unexpected number literal") != std::string_view::npos;
  return after_number ? number_end() : token_end();
}

std::size_t TrackedText::skip_white_space(std::size_t from) const {
  while (from < text_.size() &&
         (text_[from] == ' ' || text_[from] == '\t' || text_[from] == '\n' || text_[from] == '\r'))
    ++from;
  return from;
}

std::string TrackedText::position(std::size_t offset) const {
  offset = std::min(offset, text_.size());
  const std::string_view read = text_.substr(0, offset);
  const auto line = 1 + std::count(read.begin(), read.end(), '\n');
  const std::size_t newline = read.rfind('\n');
  const std::size_t column = newline == std::string_view::npos ? offset : offset - newline - 1;
  return fmt::format(" at line {} column {}", line, column);
}

}  // namespace launcher_lib::json_text
