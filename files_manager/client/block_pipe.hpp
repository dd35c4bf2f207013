// Hashing and writing beside the loop that produces the bytes: a download's receive loop, an
// archive entry's inflater. That loop only fills blocks and hands them over; a worker of the
// pipe's own runs the CRC-32, the SHA-256 when asked for, and the write of each block, in order,
// while the loop fills the next. On one stream the hash and the write then cost no time of the
// producer's (a SHA-256 of 2 GiB takes about a second, which the receive loop would otherwise
// spend away from its socket).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"
#include "platform/runtime.hpp"
#include "platform/sha256.hpp"

namespace fileherd {

// One producer thread fills blocks (block, submit) and finally drains; the worker is the pipe's.
// A few blocks bound the memory; a producer that outruns the worker waits for a free block.
class BlockPipe {
 public:
  // Blocks small enough to be hashed while still in the shared cache, and enough of them that
  // the worker always has the next one waiting.
  static constexpr std::size_t kBlock = 512 * 1024;
  static constexpr std::size_t kBlocks = 4;
  // The smallest stream worth a worker: below it the hashing is shorter than the hand-offs.
  static constexpr std::uint64_t kWorthFrom = 2 * kBlock;

  // Called by the worker after each block has reached the file, with the bytes this pipe has
  // written so far: a reader of the same file may read that far.
  using Written = std::function<void(std::uint64_t)>;

  // Writes to the file open on `fd` (which must stay open until drain), extending the CRC-32
  // `crc` and, when given, the SHA-256 `sha` over what it writes.
  BlockPipe(int fd, std::uint32_t crc, std::optional<platform::sha256::Hasher> sha,
            Written written = {});
  ~BlockPipe();
  BlockPipe(const BlockPipe&) = delete;
  BlockPipe& operator=(const BlockPipe&) = delete;

  // A free block to fill, waited for; or the first write's failure.
  Result<std::span<char>, Error> block();
  // Hands the block from `block` over with its first `size` bytes.
  void submit(std::size_t size);
  // Copies `bytes` into blocks, handing each over when full (the last one waits for drain).
  Status<Error> append(std::span<const char> bytes);
  // Hands over the block being filled by append, and waits until the worker has hashed and
  // written every block: the first write's failure, if any.
  Status<Error> drain();

  // After drain: the CRC-32 and SHA-256 of everything written.
  std::uint32_t crc() const { return crc_; }
  std::optional<platform::sha256::Hasher>& sha() { return sha_; }

 private:
  void work();

  const int fd_;
  // The worker's while it runs a block, the producer's after drain; the hand-offs under mutex_
  // order the two.
  std::uint32_t crc_;
  std::optional<platform::sha256::Hasher> sha_;
  const Written written_;
  std::uint64_t written_bytes_ = 0;  // the worker's

  // Taken from the blocks of pipes that have ended and given back at the end (fresh ones would
  // cost a page fault per page of every stream): the process keeps as many sets as pipes ever ran
  // at once, whichever threads made them.
  std::vector<std::vector<char>> blocks_;
  std::optional<std::size_t> current_;  // the block the producer fills (producer only)
  std::size_t used_ = 0;                // what append put in it (producer only)

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::size_t, std::size_t>> filled_;  // guarded by mutex_: block, size
  std::vector<std::size_t> free_;                           // guarded by mutex_
  bool busy_ = false;                                       // guarded by mutex_
  bool closing_ = false;                                    // guarded by mutex_
  std::optional<Error> failure_;                            // guarded by mutex_: first write's
  platform::runtime::JoinHandle worker_;
};

}  // namespace fileherd
