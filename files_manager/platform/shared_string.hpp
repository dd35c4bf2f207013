// An immutable text shared between its copies: the form in which a manifest record keeps its
// paths, so that the many copies of a record that the planner, the task runner and the results
// hold cost one pointer each rather than one heap block each.
//
// One pointer wide. The bytes live in one heap block together with their size and a reference
// count; a copy shares the block (one atomic increment), a move steals it, the last owner frees
// it. The empty text owns no block and costs no allocation. Any bytes are kept, NUL included;
// c_str() adds a terminating NUL after them.
//
// Thread-safety: like std::shared_ptr. Distinct SharedString objects that share a block may be
// copied, read and destroyed from any threads at once; one object written while it is read is a
// data race.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace fileherd::platform {

class SharedString {
 public:
  SharedString() noexcept = default;
  // Implicit, so that a record's fields can be set from any text ("/a", a std::string, a view).
  // Copies the bytes once; throws std::length_error past 4 GiB - 1 bytes.
  SharedString(std::string_view text);   // NOLINT(google-explicit-constructor)
  SharedString(const std::string& text)  // NOLINT(google-explicit-constructor)
      : SharedString(std::string_view(text)) {}
  SharedString(const char* text)  // NOLINT(google-explicit-constructor)
      : SharedString(std::string_view(text)) {}
  SharedString(std::nullptr_t) = delete;

  SharedString(const SharedString& other) noexcept : block_(other.block_) { retain(); }
  SharedString(SharedString&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  SharedString& operator=(const SharedString& other) noexcept {
    SharedString(other).swap(*this);
    return *this;
  }
  SharedString& operator=(SharedString&& other) noexcept {
    SharedString(std::move(other)).swap(*this);
    return *this;
  }
  ~SharedString() { release(); }

  void swap(SharedString& other) noexcept { std::swap(block_, other.block_); }

  std::size_t size() const noexcept { return block_ ? block_->size : 0; }
  bool empty() const noexcept { return block_ == nullptr; }
  // The bytes, followed by a NUL; "" for the empty text.
  const char* data() const noexcept { return block_ ? bytes(block_) : ""; }
  const char* c_str() const noexcept { return data(); }

  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: implicit by design
  std::string str() const { return std::string(view()); }

  // How many SharedString objects share these bytes (0 for the empty text). A snapshot, for
  // tests and diagnostics only.
  std::size_t use_count() const noexcept {
    return block_ ? block_->count.load(std::memory_order_relaxed) : 0;
  }

  // Comparison as text. One overload per kind of text, so that a literal, a std::string and a
  // view each find an exact match rather than two equally good conversions.
  friend bool operator==(const SharedString& a, const SharedString& b) noexcept {
    return a.block_ == b.block_ || a.view() == b.view();
  }
  friend bool operator==(const SharedString& a, std::string_view b) noexcept {
    return a.view() == b;
  }
  friend bool operator==(const SharedString& a, const std::string& b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend bool operator==(const SharedString& a, const char* b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const SharedString& a, const SharedString& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const SharedString& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }
  friend std::strong_ordering operator<=>(const SharedString& a, const std::string& b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const SharedString& a, const char* b) noexcept {
    return a.view() <=> std::string_view(b);
  }

 private:
  // Followed in the same allocation by `size` bytes and a NUL.
  struct Block {
    std::atomic<std::uint32_t> count;
    std::uint32_t size;
  };

  static const char* bytes(const Block* block) noexcept {
    return reinterpret_cast<const char*>(block + 1);
  }
  void retain() const noexcept {
    if (block_) block_->count.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept;

  Block* block_ = nullptr;
};

// The plain bytes, unquoted (what gtest shows for a failed comparison).
std::ostream& operator<<(std::ostream& out, const SharedString& text);

inline void swap(SharedString& a, SharedString& b) noexcept { a.swap(b); }

}  // namespace fileherd::platform

// Hashes as the same bytes in a std::string or std::string_view do.
template <>
struct std::hash<fileherd::platform::SharedString> {
  std::size_t operator()(const fileherd::platform::SharedString& text) const noexcept {
    return std::hash<std::string_view>{}(text.view());
  }
};

// Formats as the bytes, with every std::string_view format specification.
template <>
struct fmt::formatter<fileherd::platform::SharedString> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const fileherd::platform::SharedString& text, FormatContext& ctx) const
      -> decltype(ctx.out()) {
    return fmt::formatter<std::string_view>::format(text.view(), ctx);
  }
};
