// The block pipe: blocks handed from the loop that produces them to a worker that hashes and
// writes them in order.
#include "block_pipe.hpp"

#include <algorithm>
#include <string_view>

#include "platform/crc32.hpp"
#include "platform/fs.hpp"

namespace fileherd {

namespace {

// The block sets of the pipes that have ended, for the next ones.
class BlockCache {
 public:
  std::vector<std::vector<char>> take() {
    {
      std::lock_guard lock(mutex_);
      if (!sets_.empty()) {
        std::vector<std::vector<char>> set = std::move(sets_.back());
        sets_.pop_back();
        return set;
      }
    }
    return std::vector<std::vector<char>>(BlockPipe::kBlocks, std::vector<char>(BlockPipe::kBlock));
  }
  void give(std::vector<std::vector<char>> set) {
    std::lock_guard lock(mutex_);
    sets_.push_back(std::move(set));
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<std::vector<char>>> sets_;  // guarded by mutex_
};

BlockCache& block_cache() {
  static BlockCache cache;
  return cache;
}

}  // namespace

BlockPipe::BlockPipe(int fd, std::uint32_t crc, std::optional<platform::sha256::Hasher> sha,
                     Written written)
    : fd_(fd), crc_(crc), sha_(std::move(sha)), written_(std::move(written)) {
  blocks_ = block_cache().take();
  for (std::size_t i = 0; i < kBlocks; ++i) free_.push_back(i);
  worker_ = platform::runtime::spawn([this](platform::runtime::StopToken) { work(); });
}

BlockPipe::~BlockPipe() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  (void)worker_.join();
  block_cache().give(std::move(blocks_));
}

Result<std::span<char>, Error> BlockPipe::block() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !free_.empty() || failure_; });
  if (failure_) return *failure_;
  current_ = free_.back();
  free_.pop_back();
  return std::span(blocks_[*current_]);
}

void BlockPipe::submit(std::size_t size) {
  {
    std::lock_guard lock(mutex_);
    filled_.emplace_back(*current_, size);
  }
  current_.reset();
  used_ = 0;
  changed_.notify_all();
}

Status<Error> BlockPipe::append(std::span<const char> bytes) {
  while (!bytes.empty()) {
    if (!current_) {
      auto next = block();
      if (!next) return std::move(next).error();
    }
    std::vector<char>& block = blocks_[*current_];
    const std::size_t n = std::min(bytes.size(), block.size() - used_);
    std::copy_n(bytes.data(), n, block.data() + used_);
    used_ += n;
    bytes = bytes.subspan(n);
    if (used_ == block.size()) submit(used_);
  }
  return Ok{};
}

Status<Error> BlockPipe::drain() {
  if (current_) {
    if (used_ > 0) {
      submit(used_);
    } else {
      std::lock_guard lock(mutex_);
      free_.push_back(*current_);
      current_.reset();
    }
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return filled_.empty() && !busy_; });
  if (failure_) return *failure_;
  return Ok{};
}

// Each filled block hashed and written, in order, until the pipe closes. After a failed write the
// blocks are only given back, so the producer learns of it at its next block.
void BlockPipe::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return !filled_.empty() || closing_; });
    if (filled_.empty()) return;
    const auto [index, size] = filled_.front();
    filled_.pop_front();
    busy_ = true;
    const bool failed = failure_.has_value();
    lock.unlock();
    std::optional<Error> write_failure;
    if (!failed) {
      const std::span<const std::uint8_t> bytes(
          reinterpret_cast<const std::uint8_t*>(blocks_[index].data()), size);
      crc_ = platform::crc32::update(crc_, bytes);
      if (sha_) sha_->update(bytes);
      if (auto written = platform::fs::write_all(fd_, bytes); !written) {
        write_failure = std::move(written).error();
      } else if (written_) {
        written_bytes_ += size;
        written_(written_bytes_);
      }
    }
    lock.lock();
    busy_ = false;
    free_.push_back(index);
    if (write_failure && !failure_) failure_ = std::move(write_failure);
    changed_.notify_all();
  }
}

}  // namespace fileherd
