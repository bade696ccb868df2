#pragma once

#include <cstddef>
#include <iterator>

namespace korvax::data {

// The bytes of a source read a piece at a time, as the input iterator the JSON parser reads.
// `Source` gives `const char& current()` (the byte at hand), `void advance()` and `bool atEnd()`
// (which may fetch the next piece); it may keep them private and befriend this class.
template <class Source>
class ByteSourceIterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    ByteSourceIterator() = default;  // the end
    explicit ByteSourceIterator(Source* source) : source_(source) {}
    reference operator*() const { return source_->current(); }
    ByteSourceIterator& operator++() {
        source_->advance();
        return *this;
    }
    // Both at the end (the end iterator has no source), or the same source's same place.
    bool operator==(const ByteSourceIterator& other) const { return atEnd() == other.atEnd(); }
    bool operator!=(const ByteSourceIterator& other) const { return !(*this == other); }

  private:
    bool atEnd() const { return source_ == nullptr || source_->atEnd(); }
    Source* source_ = nullptr;
};

}  // namespace korvax::data
