// A text that arrives in pieces and is then read once from the front: a large document.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fileherd::platform {

// Its room is reserved as address space for the most it may ever hold, so it never moves or is
// copied as it grows (pages not yet written cost no memory), and the pages that have been read
// can be given back while the rest is still read: a document and what is read from it need not
// both be held whole. Where the reservation fails it is an ordinary string.
class PagedText {
 public:
  // `capacity`: the most the text will hold; appending beyond it still works, as a string.
  explicit PagedText(std::size_t capacity);
  ~PagedText();
  PagedText(const PagedText&) = delete;
  PagedText& operator=(const PagedText&) = delete;

  void append(std::string_view piece);
  void append(std::size_t count, char c);

  std::string_view view() const;
  // Whether the room is reserved: the text's bytes then never move as it grows (until it grows
  // past `capacity`).
  bool reserved() const { return base_ != nullptr; }
  std::size_t size() const { return base_ ? size_ : fallback_.size(); }

  // Gives back the memory of the whole pages before `offset`. The text before `offset` must not
  // be read again: where its pages went back its bytes are gone.
  void release_before(std::size_t offset);

 private:
  char* room_for(std::size_t n);  // where n more bytes go, or nullptr once it is a string

  char* base_ = nullptr;  // the reservation, or nullptr
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::size_t released_ = 0;  // bytes from the start whose pages went back
  std::string fallback_;
};

}  // namespace fileherd::platform
