// Single Zstandard frames: one compressed in memory, and one read back within its declared size.
#include "platform/zstd_frame.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <cstdlib>
#include <memory>

namespace fileherd::platform::zstd_frame {
namespace {

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

std::string compress_with(ZSTD_CCtx* cctx, std::span<const std::uint8_t> data, int level) {
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0);
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t n = ZSTD_compress2(cctx, out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(n)) std::abort();  // the bound holds whatever the input
  out.resize(n);
  return out;
}

ZSTD_CCtx* new_context() {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // Without a context there is no way on; creating one fails only when memory runs out.
  if (cctx == nullptr) std::abort();
  return cctx;
}

}  // namespace

std::string compress(std::span<const std::uint8_t> data, int level) {
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx(new_context());
  return compress_with(cctx.get(), data, level);
}

struct Compressor::Context {
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx{new_context()};
};

Compressor::Compressor() : context_(std::make_unique<Context>()) {}
Compressor::~Compressor() = default;

std::string Compressor::compress(std::span<const std::uint8_t> data, int level) {
  return compress_with(context_->cctx.get(), data, level);
}

Result<std::string> decompress(std::string_view frame, std::uint64_t max_size) {
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) return Error("not a Zstandard frame");
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN)
    return Error("the Zstandard frame does not declare its content size");
  if (declared > max_size)
    return Error(
        fmt::format("the Zstandard frame declares {} bytes, more than {}", declared, max_size));
  const std::size_t frame_size = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
  if (ZSTD_isError(frame_size))
    return Error(fmt::format("invalid Zstandard frame: {}", ZSTD_getErrorName(frame_size)));
  if (frame_size != frame.size()) return Error("bytes follow the Zstandard frame");
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx(ZSTD_createDCtx());
  if (!dctx) std::abort();
  ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kMaxWindowLog);
  std::string out(static_cast<std::size_t>(declared), '\0');
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  // One call with room for exactly the declared content: a frame whose blocks make more or
  // less than it declares fails here.
  const std::size_t left = ZSTD_decompressStream(dctx.get(), &ob, &in);
  if (ZSTD_isError(left))
    return Error(fmt::format("invalid Zstandard data: {}", ZSTD_getErrorName(left)));
  if (left != 0 || ob.pos != out.size() || in.pos != in.size)
    return Error("the Zstandard frame's content differs from its declared size");
  return out;
}

}  // namespace fileherd::platform::zstd_frame
