// The sample that says whether deflate pays, and deflate in pieces on the pool.
#include "platform/deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <thread>
#include <utility>

#include "platform/fs.hpp"

namespace fileherd::platform::deflate {
namespace {

// One piece on its way: its bytes, the window before it, and once deflated, its output.
struct Piece {
  std::vector<std::uint8_t> in;
  std::vector<std::uint8_t> dictionary;
  bool last = false;
  std::optional<Result<std::vector<std::uint8_t>, Error>> out;
  runtime::JoinHandle worker;  // not joinable when deflated on the calling thread

  void run() { out.emplace(deflate_piece(in, dictionary, last)); }
};

// The last kDictionary bytes of what came before and `more`.
void keep_window(std::vector<std::uint8_t>& window, std::span<const std::uint8_t> more) {
  if (more.size() >= kDictionary) {
    window.assign(more.end() - kDictionary, more.end());
    return;
  }
  window.insert(window.end(), more.begin(), more.end());
  if (window.size() > kDictionary)
    window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(kDictionary));
}

// Waits for the piece's deflate and passes its output on.
Status<Error> finish_piece(Piece& piece, const OutputWriter& write) {
  if (piece.worker.joinable()) {
    if (auto failed = piece.worker.join()) return Error(failed->message);
  }
  if (!piece.out) return Error("Failed to deflate");
  if (!*piece.out) return std::move(*piece.out).error();
  return write(**piece.out);
}

}  // namespace

double Sample::share() const {
  return sampled == 0 ? 1.0 : static_cast<double>(deflated) / static_cast<double>(sampled);
}

Result<std::optional<Sample>, Error> sample_file(int fd, std::uint64_t size) {
  if (size < kSampleFrom) return std::optional<Sample>();
  Sample sample;
  std::vector<std::uint8_t> block(kSampleBlock);
  const std::uint64_t stride = size / kSampleBlocks;
  for (std::size_t i = 0; i < kSampleBlocks; ++i) {
    // The middle of each stride: a file's head and tail are often headers, unlike its body.
    const std::uint64_t offset = i * stride + (stride - kSampleBlock) / 2;
    auto got = fs::read_at(fd, block, offset);
    if (!got) return std::move(got).error();
    auto deflated = deflate_piece({block.data(), *got}, {}, true);
    if (!deflated) return std::move(deflated).error();
    sample.sampled += *got;
    sample.deflated += deflated->size();
  }
  return std::optional<Sample>(sample);
}

Result<std::vector<std::uint8_t>, Error> deflate_piece(std::span<const std::uint8_t> piece,
                                                       std::span<const std::uint8_t> dictionary,
                                                       bool last) {
  z_stream z{};
  // Raw deflate (negative window bits): a ZIP entry carries no zlib header.
  if (deflateInit2(&z, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Error("Failed to start deflate");
  struct End {
    z_stream& z;
    ~End() { deflateEnd(&z); }
  } end{z};
  if (!dictionary.empty() &&
      deflateSetDictionary(&z, dictionary.data(), static_cast<uInt>(dictionary.size())) != Z_OK)
    return Error("Failed to deflate");
  // Room for the worst case and the sync flush's marker: one call does it all.
  std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(piece.size())) + 16);
  z.next_in = const_cast<std::uint8_t*>(piece.data());
  z.avail_in = static_cast<uInt>(piece.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  for (;;) {
    const int r = ::deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    if (r == Z_STREAM_ERROR) return Error("Failed to deflate");
    if (last ? r == Z_STREAM_END : z.avail_in == 0 && z.avail_out != 0) break;
    if (z.avail_out != 0) return Error("Failed to deflate");
    const std::size_t used = out.size() - z.avail_out;
    out.resize(out.size() * 2);
    z.next_out = out.data() + used;
    z.avail_out = static_cast<uInt>(out.size() - used);
  }
  out.resize(out.size() - z.avail_out);
  return out;
}

Status<Error> deflate_stream(const PieceReader& read, const OutputWriter& write, std::size_t width,
                             runtime::StopToken stop) {
  width = std::max<std::size_t>(width, 1);
  // Oldest first; each piece is written once it and every piece before it are deflated.
  std::deque<std::unique_ptr<Piece>> pending;
  std::vector<std::uint8_t> window;
  bool ended = false;
  Status<Error> status = Ok{};
  while (status && (!ended || !pending.empty())) {
    while (!ended && pending.size() < width) {
      if (stop.stop_requested()) {
        status = Error("Stopped");
        break;
      }
      auto piece = std::make_unique<Piece>();
      piece->in.resize(kBlock);
      auto got = read(piece->in);
      if (!got) {
        status = std::move(got).error();
        break;
      }
      piece->in.resize(*got);
      ended = piece->last = *got < kBlock;
      piece->dictionary = window;
      keep_window(window, piece->in);
      // A stream of one piece, or a width of one, needs no other thread.
      if (width == 1 || (ended && pending.empty())) {
        piece->run();
      } else {
        Piece* p = piece.get();
        piece->worker = runtime::spawn([p](runtime::StopToken) { p->run(); });
      }
      pending.push_back(std::move(piece));
    }
    if (!status || pending.empty()) break;
    std::unique_ptr<Piece> front = std::move(pending.front());
    pending.pop_front();
    status = finish_piece(*front, write);
  }
  // After a failure the pieces still being deflated are waited for (a piece takes milliseconds),
  // so nothing they use goes away under them.
  for (auto& piece : pending)
    if (piece->worker.joinable()) (void)piece->worker.join();
  return status;
}

std::size_t default_width() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16);
}

}  // namespace fileherd::platform::deflate
