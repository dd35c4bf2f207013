// A large text kept in pages that are given back once read.
#include "platform/paged_text.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace fileherd::platform {

namespace {

std::size_t page_size() {
  static const std::size_t size = [] {
    const long value = ::sysconf(_SC_PAGESIZE);
    return value > 0 ? static_cast<std::size_t>(value) : std::size_t{4096};
  }();
  return size;
}

}  // namespace

PagedText::PagedText(std::size_t capacity) {
  if (capacity == 0) return;
  // Address space only: a page is backed by memory once it is written.
  void* room = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room == MAP_FAILED) return;
  base_ = static_cast<char*>(room);
  capacity_ = capacity;
}

PagedText::~PagedText() {
  if (base_) ::munmap(base_, capacity_);
}

char* PagedText::room_for(std::size_t n) {
  if (!base_) return nullptr;
  if (n <= capacity_ - size_) return base_ + size_;
  // More than was reserved: the text goes on as a string (whatever went back stays zero).
  fallback_.assign(base_, size_);
  ::munmap(base_, capacity_);
  base_ = nullptr;
  return nullptr;
}

void PagedText::append(std::string_view piece) {
  if (char* to = room_for(piece.size())) {
    if (!piece.empty()) std::memcpy(to, piece.data(), piece.size());
    size_ += piece.size();
  } else {
    fallback_.append(piece);
  }
}

void PagedText::append(std::size_t count, char c) {
  if (char* to = room_for(count)) {
    std::memset(to, c, count);
    size_ += count;
  } else {
    fallback_.append(count, c);
  }
}

std::string_view PagedText::view() const {
  return base_ ? std::string_view(base_, size_) : std::string_view(fallback_);
}

void PagedText::release_before(std::size_t offset) {
  if (!base_) return;
  const std::size_t page = page_size();
  const std::size_t end = (std::min(offset, size_) / page) * page;
  if (end <= released_) return;
  // Failure only leaves the memory in use.
  (void)::madvise(base_ + released_, end - released_, MADV_DONTNEED);
  released_ = end;
}

}  // namespace fileherd::platform
