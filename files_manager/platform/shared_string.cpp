// The immutable shared text that records keep their paths in.
#include "platform/shared_string.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <ostream>
#include <stdexcept>

namespace fileherd::platform {

SharedString::SharedString(std::string_view text) {
  if (text.empty()) return;
  // The size is kept in 32 bits to keep the block header at 8 bytes: a path or a name never
  // comes near that, and a text that does is refused rather than cut.
  if (text.size() > std::numeric_limits<std::uint32_t>::max() - sizeof(Block) - 1) {
    throw std::length_error("SharedString: text too long");
  }
  void* memory = ::operator new(sizeof(Block) + text.size() + 1);
  Block* block = ::new (memory) Block{{1}, static_cast<std::uint32_t>(text.size())};
  char* out = reinterpret_cast<char*>(block + 1);
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  block_ = block;
}

void SharedString::release() noexcept {
  if (!block_) return;
  // The last owner must see every write other owners made before letting go (acq_rel), as
  // std::shared_ptr does.
  if (block_->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block_->~Block();
    ::operator delete(block_);
  }
  block_ = nullptr;
}

std::ostream& operator<<(std::ostream& out, const SharedString& text) { return out << text.view(); }

}  // namespace fileherd::platform
