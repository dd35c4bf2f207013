// The streaming decoders of the ZIP methods, over zlib, ISA-L, libbz2, liblzma and libzstd, and our
// own deflate64.
#include "platform/codecs.hpp"

#include <bzlib.h>
#include <fmt/format.h>
#include <isa-l/igzip_lib.h>
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <optional>
#include <string>
#include <vector>

namespace fileherd::platform::codecs {

namespace {

constexpr std::size_t kInputBlock = 65536;

// The compressed input of a decoder, one block at a time.
class Input {
 public:
  explicit Input(std::unique_ptr<Source> source)
      : source_(std::move(source)), buffer_(kInputBlock) {}

  // Reads the next block once the current one is used up. At the end of the data `eof()` is true.
  Status<Error> refill() {
    if (pos_ < len_ || eof_) return Ok{};
    auto n = source_->read(buffer_);
    if (!n) return std::move(n).error();
    pos_ = 0;
    len_ = *n;
    if (len_ == 0) eof_ = true;
    return Ok{};
  }

  bool eof() const { return eof_ && pos_ == len_; }
  const std::uint8_t* data() const { return buffer_.data() + pos_; }
  std::size_t available() const { return len_ - pos_; }
  void consume(std::size_t n) { pos_ += n; }

 private:
  std::unique_ptr<Source> source_;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
};

Error truncated(std::string_view what) {
  return Error(fmt::format("unexpected end of {} data", what));
}

// Libraries take `unsigned int` counts; a larger caller buffer is filled in several calls.
constexpr std::size_t kMaxChunk = 1u << 30;

class StoredDecoder final : public Decoder {
 public:
  explicit StoredDecoder(std::unique_ptr<Source> source) : source_(std::move(source)) {}

  Result<std::size_t, Error> read(std::span<std::uint8_t> out) override {
    std::size_t produced = 0;
    while (produced < out.size()) {
      auto n = source_->read(out.subspan(produced));
      if (!n) return std::move(n).error();
      if (*n == 0) break;
      produced += *n;
    }
    return produced;
  }

 private:
  std::unique_ptr<Source> source_;
};

// Deflate through ISA-L's raw streaming inflate: about three times zlib's rate on text and twice
// on binary data, for entries of any size (past 4 GiB too) in a bounded state. libdeflate's
// whole-buffer decoder is no faster and would hold the entry and its output in memory whole, so
// it serves no case ISA-L does not; zlib's inflate is left for nothing. ISA-L checks less than
// zlib: a few damaged streams that zlib refuses decode to wrong bytes instead, which the entry's
// CRC-32 (always checked over the bytes written) refuses in turn; its own checksum is off for
// that reason. It may read input past the end of the stream; the source ends where the entry's
// data does, so nothing after the entry is lost.
class InflateDecoder final : public Decoder {
 public:
  explicit InflateDecoder(std::unique_ptr<Source> source)
      : input_(std::move(source)), state_(std::make_unique<inflate_state>()) {
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_DEFLATE;
  }

  Result<std::size_t, Error> read(std::span<std::uint8_t> out) override {
    std::size_t produced = 0;
    while (produced < out.size() && state_->block_state != ISAL_BLOCK_FINISH) {
      if (auto r = input_.refill(); !r) return std::move(r).error();
      state_->next_in = const_cast<std::uint8_t*>(input_.data());
      state_->avail_in = static_cast<std::uint32_t>(std::min(input_.available(), kMaxChunk));
      state_->next_out = out.data() + produced;
      state_->avail_out = static_cast<std::uint32_t>(std::min(out.size() - produced, kMaxChunk));
      const std::uint32_t in_before = state_->avail_in;
      const std::uint32_t out_before = state_->avail_out;
      const int ret = isal_inflate(state_.get());
      input_.consume(in_before - state_->avail_in);
      produced += out_before - state_->avail_out;
      if (ret != ISAL_DECOMP_OK)
        return Error(fmt::format("invalid deflate data: {}", message(ret)));
      // All input taken and no end of stream: more is needed, and at the end there is none.
      if (state_->block_state != ISAL_BLOCK_FINISH && state_->avail_in == 0 && input_.eof() &&
          out_before == state_->avail_out)
        return truncated("deflate");
    }
    return produced;
  }

 private:
  static const char* message(int ret) {
    switch (ret) {
      case ISAL_INVALID_BLOCK:
        return "invalid block";
      case ISAL_INVALID_SYMBOL:
        return "invalid code";
      case ISAL_INVALID_LOOKBACK:
        return "invalid distance too far back";
      default:
        return "unknown error";
    }
  }

  Input input_;
  // Some 85 KiB of window and tables: on the heap, not on the caller's stack.
  std::unique_ptr<inflate_state> state_;
};

class Bzip2Decoder final : public Decoder {
 public:
  explicit Bzip2Decoder(std::unique_ptr<Source> source) : input_(std::move(source)) {}
  ~Bzip2Decoder() override {
    if (initialised_) BZ2_bzDecompressEnd(&bz_);
  }

  Status<Error> init() {
    if (BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK) return Error("cannot start the bzip2 decoder");
    initialised_ = true;
    return Ok{};
  }

  Result<std::size_t, Error> read(std::span<std::uint8_t> out) override {
    std::size_t produced = 0;
    while (produced < out.size() && !ended_) {
      if (auto r = input_.refill(); !r) return std::move(r).error();
      bz_.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(input_.data()));
      bz_.avail_in = static_cast<unsigned>(std::min(input_.available(), kMaxChunk));
      bz_.next_out = reinterpret_cast<char*>(out.data() + produced);
      bz_.avail_out = static_cast<unsigned>(std::min(out.size() - produced, kMaxChunk));
      const unsigned in_before = bz_.avail_in;
      const unsigned out_before = bz_.avail_out;
      const int ret = BZ2_bzDecompress(&bz_);
      input_.consume(in_before - bz_.avail_in);
      produced += out_before - bz_.avail_out;
      if (ret == BZ_STREAM_END) {
        ended_ = true;
      } else if (ret == BZ_OK) {
        if (in_before == bz_.avail_in && out_before == bz_.avail_out && input_.eof())
          return truncated("bzip2");
      } else {
        return Error(fmt::format("invalid bzip2 data (libbz2 error {})", ret));
      }
    }
    return produced;
  }

 private:
  Input input_;
  bz_stream bz_{};
  bool initialised_ = false;
  bool ended_ = false;
};

std::string lzma_message(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR:
      return "out of memory";
    case LZMA_MEMLIMIT_ERROR:
      return "the dictionary needs more memory than allowed";
    case LZMA_FORMAT_ERROR:
      return "not in the expected format";
    case LZMA_OPTIONS_ERROR:
      return "unsupported options";
    case LZMA_DATA_ERROR:
      return "corrupt data";
    case LZMA_BUF_ERROR:
      return "unexpected end of data";
    default:
      return fmt::format("liblzma error {}", static_cast<int>(ret));
  }
}

// LZMA (ZIP method 14) and XZ (method 95), both through liblzma.
class LzmaDecoder final : public Decoder {
 public:
  LzmaDecoder(std::unique_ptr<Source> source, std::string_view what)
      : input_(std::move(source)), what_(what) {}
  ~LzmaDecoder() override { lzma_end(&strm_); }

  // ZIP's LZMA entries start with a 4-byte header (version, then the size of the properties)
  // and the 5 property bytes of the raw LZMA1 stream.
  Status<Error> init_zip_lzma(std::uint64_t uncompressed_size) {
    std::array<std::uint8_t, 9> header{};
    std::size_t have = 0;
    while (have < header.size()) {
      if (auto r = input_.refill(); !r) return std::move(r).error();
      if (input_.eof()) return truncated("LZMA");
      const std::size_t n = std::min(input_.available(), header.size() - have);
      std::copy_n(input_.data(), n, header.data() + have);
      input_.consume(n);
      have += n;
    }
    const unsigned props_size = header[2] | (header[3] << 8);
    if (props_size != 5)
      return Error(fmt::format("invalid LZMA data: properties of {} bytes", props_size));

    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_ret ret = lzma_properties_decode(&filters[0], nullptr, header.data() + 4, 5);
        ret != LZMA_OK)
      return Error(fmt::format("invalid LZMA data: {}", lzma_message(ret)));
    // LZMA1EXT with the size known ends the stream at that size, and still accepts the end
    // marker that some writers (7-Zip's eos option, Python) put after the data.
    auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
    // The dictionary size comes from the archive: no stream needs one larger than its output,
    // and none may take more memory than we allow.
    if (options->dict_size > uncompressed_size)
      options->dict_size = static_cast<std::uint32_t>(
          std::max<std::uint64_t>(uncompressed_size, LZMA_DICT_SIZE_MIN));
    if (options->dict_size > kMaxDecoderMemory) {
      free(options);  // NOLINT: allocated by liblzma with malloc
      return Error(fmt::format("invalid LZMA data: {}", lzma_message(LZMA_MEMLIMIT_ERROR)));
    }
    filters[0].id = LZMA_FILTER_LZMA1EXT;
    options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    options->ext_size_low = static_cast<std::uint32_t>(uncompressed_size);
    options->ext_size_high = static_cast<std::uint32_t>(uncompressed_size >> 32);
    const lzma_ret ret = lzma_raw_decoder(&strm_, filters);
    free(options);  // NOLINT: allocated by liblzma with malloc
    if (ret != LZMA_OK) return Error(fmt::format("invalid LZMA data: {}", lzma_message(ret)));
    return Ok{};
  }

  Status<Error> init_xz() {
    if (lzma_ret ret = lzma_stream_decoder(&strm_, kMaxDecoderMemory, 0); ret != LZMA_OK)
      return Error(fmt::format("cannot start the XZ decoder: {}", lzma_message(ret)));
    return Ok{};
  }

  // The ZIP header is read with the first data, so that a damaged header is a damaged entry.
  void defer_zip_lzma(std::uint64_t uncompressed_size) {
    header_pending_ = true;
    uncompressed_size_ = uncompressed_size;
  }

  Result<std::size_t, Error> read(std::span<std::uint8_t> out) override {
    if (header_pending_) {
      header_pending_ = false;
      if (auto r = init_zip_lzma(uncompressed_size_); !r) return std::move(r).error();
    }
    std::size_t produced = 0;
    while (produced < out.size() && !ended_) {
      if (auto r = input_.refill(); !r) return std::move(r).error();
      strm_.next_in = input_.data();
      strm_.avail_in = input_.available();
      strm_.next_out = out.data() + produced;
      strm_.avail_out = out.size() - produced;
      const std::size_t in_before = strm_.avail_in;
      const std::size_t out_before = strm_.avail_out;
      const lzma_ret ret = lzma_code(&strm_, input_.eof() ? LZMA_FINISH : LZMA_RUN);
      input_.consume(in_before - strm_.avail_in);
      produced += out_before - strm_.avail_out;
      if (ret == LZMA_STREAM_END) {
        ended_ = true;
      } else if (ret == LZMA_BUF_ERROR) {
        return truncated(what_);
      } else if (ret != LZMA_OK) {
        return Error(fmt::format("invalid {} data: {}", what_, lzma_message(ret)));
      }
    }
    return produced;
  }

 private:
  Input input_;
  std::string_view what_;
  lzma_stream strm_ = LZMA_STREAM_INIT;
  bool header_pending_ = false;
  std::uint64_t uncompressed_size_ = 0;
  bool ended_ = false;
};

class ZstdDecoder final : public Decoder {
 public:
  explicit ZstdDecoder(std::unique_ptr<Source> source) : input_(std::move(source)) {}
  ~ZstdDecoder() override { ZSTD_freeDCtx(dctx_); }

  Status<Error> init() {
    dctx_ = ZSTD_createDCtx();
    if (dctx_ == nullptr) return Error("cannot start the Zstandard decoder");
    // Refuse frames whose window would take more memory than we allow any decoder.
    const std::size_t r = ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, 28);
    if (ZSTD_isError(r))
      return Error(fmt::format("cannot start the Zstandard decoder: {}", ZSTD_getErrorName(r)));
    static_assert((1ull << 28) <= kMaxDecoderMemory);
    return Ok{};
  }

  Result<std::size_t, Error> read(std::span<std::uint8_t> out) override {
    std::size_t produced = 0;
    while (produced < out.size() && !ended_) {
      if (auto r = input_.refill(); !r) return std::move(r).error();
      const bool starved = input_.eof();
      // Several frames may follow each other; the stream ends after a complete frame.
      if (starved && frame_done_) {
        ended_ = true;
        break;
      }
      ZSTD_inBuffer in{input_.data(), input_.available(), 0};
      ZSTD_outBuffer ob{out.data() + produced, out.size() - produced, 0};
      const std::size_t ret = ZSTD_decompressStream(dctx_, &ob, &in);
      if (ZSTD_isError(ret))
        return Error(fmt::format("invalid Zstandard data: {}", ZSTD_getErrorName(ret)));
      input_.consume(in.pos);
      produced += ob.pos;
      if (ret == 0) {
        frame_done_ = true;
      } else if (in.pos > 0) {
        frame_done_ = false;
      }
      if (starved && ob.pos == 0 && ret != 0) return truncated("Zstandard");
    }
    return produced;
  }

 private:
  Input input_;
  ZSTD_DCtx* dctx_ = nullptr;
  bool frame_done_ = false;
  bool ended_ = false;
};

// --- deflate64 -------------------------------------------------------------------------------
//
// Deflate64 is deflate with a 64 KiB window, length code 285 meaning 3 plus 16 extra bits, and
// distance codes 30 and 31 in use. No packaged library decodes it as a stream, so this is ours.

constexpr unsigned kMaxBits = 15;
constexpr unsigned kFastBits = 9;
constexpr std::size_t kWindowSize = 65536;

struct Huffman {
  std::array<std::uint16_t, kMaxBits + 1> count{};
  std::array<std::uint16_t, 288> symbol{};
  // Indexed by the next kFastBits input bits: symbol << 4 | code length, 0 for longer codes.
  std::array<std::uint16_t, 1u << kFastBits> fast{};
};

// Builds the canonical code for `lengths`. False for an over-subscribed code, or an incomplete
// one other than a single code of one bit (which deflate allows).
bool build_huffman(Huffman& h, std::span<const std::uint8_t> lengths) {
  h.count.fill(0);
  h.fast.fill(0);
  for (std::uint8_t len : lengths) h.count[len]++;
  const std::size_t used = lengths.size() - h.count[0];
  int left = 1;
  for (unsigned len = 1; len <= kMaxBits; ++len) {
    left <<= 1;
    left -= h.count[len];
    if (left < 0) return false;
  }
  if (left > 0 && !(used == 1 && h.count[1] == 1)) {
    if (used != 0) return false;
  }
  std::array<std::uint16_t, kMaxBits + 2> offsets{};
  for (unsigned len = 1; len <= kMaxBits; ++len) offsets[len + 1] = offsets[len] + h.count[len];
  for (std::size_t sym = 0; sym < lengths.size(); ++sym)
    if (lengths[sym] != 0) h.symbol[offsets[lengths[sym]]++] = static_cast<std::uint16_t>(sym);

  // Canonical codes in (length, symbol) order; the stream sends them most significant bit first,
  // so the table is indexed by the reversed code.
  unsigned code = 0;
  std::size_t index = 0;
  for (unsigned len = 1; len <= kFastBits; ++len) {
    for (unsigned i = 0; i < h.count[len]; ++i, ++index, ++code) {
      unsigned reversed = 0;
      for (unsigned b = 0; b < len; ++b) reversed |= ((code >> b) & 1u) << (len - 1 - b);
      for (unsigned fill = reversed; fill < (1u << kFastBits); fill += 1u << len)
        h.fast[fill] = static_cast<std::uint16_t>(h.symbol[index] << 4 | len);
    }
    code <<= 1;
  }
  return true;
}

constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::array<std::uint32_t, 32> kDistanceBase = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> kDistanceExtra = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3, 4,
                                                         4,  5,  5,  6,  6,  7,  7,  8,  8,  9, 9,
                                                         10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

class Deflate64Decoder final : public Decoder {
 public:
  explicit Deflate64Decoder(std::unique_ptr<Source> source)
      : input_(std::move(source)), window_(kWindowSize) {}

  Result<std::size_t, Error> read(std::span<std::uint8_t> out) override {
    std::size_t produced = 0;
    while (produced < out.size()) {
      if (copy_length_ > 0) {
        const std::size_t n = std::min<std::size_t>(copy_length_, out.size() - produced);
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint8_t b = window_[(window_pos_ - copy_distance_) & (kWindowSize - 1)];
          put(b);
          out[produced++] = b;
        }
        copy_length_ -= static_cast<std::uint32_t>(n);
        continue;
      }
      if (state_ == State::Done) break;
      if (state_ == State::Header) {
        if (last_block_) {
          state_ = State::Done;
          break;
        }
        if (auto r = read_block_header(); !r) return std::move(r).error();
      } else if (state_ == State::Stored) {
        if (stored_left_ == 0) {
          state_ = State::Header;
          continue;
        }
        const std::uint8_t b = static_cast<std::uint8_t>(bits(8));
        if (auto r = check(); !r) return std::move(r).error();
        put(b);
        out[produced++] = b;
        --stored_left_;
      } else {
        const unsigned sym = decode(lengths_);
        if (auto r = check(); !r) return std::move(r).error();
        if (sym < 256) {
          put(static_cast<std::uint8_t>(sym));
          out[produced++] = static_cast<std::uint8_t>(sym);
        } else if (sym == 256) {
          state_ = State::Header;
        } else {
          if (auto r = read_match(sym - 257); !r) return std::move(r).error();
        }
      }
    }
    return produced;
  }

 private:
  enum class State { Header, Stored, Huffman, Done };

  void put(std::uint8_t b) {
    window_[window_pos_ & (kWindowSize - 1)] = b;
    ++window_pos_;
    if (history_ < kWindowSize) ++history_;
  }

  // Makes at least `n` bits available if the input has them.
  void fill(unsigned n) {
    while (bit_count_ < n) {
      if (input_.available() == 0) {
        if (auto r = input_.refill(); !r) {
          if (!error_) error_ = std::move(r).error();
          return;
        }
        if (input_.eof()) return;
      }
      bit_buffer_ |= static_cast<std::uint64_t>(*input_.data()) << bit_count_;
      input_.consume(1);
      bit_count_ += 8;
    }
  }

  // The next `n` (at most 32) bits, least significant first. Past the end of the input the
  // missing bits read as zero and the decoder is marked overrun; `check` reports it.
  std::uint32_t bits(unsigned n) {
    if (n == 0) return 0;
    fill(n);
    if (bit_count_ < n) {
      overrun_ = true;
      bit_count_ = n;
    }
    const auto value = static_cast<std::uint32_t>(bit_buffer_ & ((1ull << n) - 1));
    bit_buffer_ >>= n;
    bit_count_ -= n;
    return value;
  }

  Status<Error> check() {
    if (error_) return *error_;
    if (overrun_) return truncated("deflate64");
    if (invalid_) return Error(fmt::format("invalid deflate64 data: {}", invalid_));
    return Ok{};
  }

  // A symbol of `h`, or marks the data invalid.
  unsigned decode(const Huffman& h) {
    fill(kFastBits);
    if (bit_count_ >= kFastBits) {
      const std::uint16_t entry = h.fast[bit_buffer_ & ((1u << kFastBits) - 1)];
      if (entry != 0) {
        bit_buffer_ >>= entry & 15;
        bit_count_ -= entry & 15;
        return entry >> 4;
      }
    }
    int code = 0, first = 0, index = 0;
    for (unsigned len = 1; len <= kMaxBits; ++len) {
      code |= static_cast<int>(bits(1));
      if (overrun_) return 0;
      const int count = h.count[len];
      if (code - count < first) return h.symbol[index + (code - first)];
      index += count;
      first += count;
      first <<= 1;
      code <<= 1;
    }
    invalid_ = "invalid Huffman code";
    return 0;
  }

  Status<Error> read_block_header() {
    last_block_ = bits(1) != 0;
    const unsigned type = bits(2);
    if (auto r = check(); !r) return r;
    if (type == 0) {
      // Stored: skip to a byte boundary; the length and its complement follow.
      bits(bit_count_ % 8);
      const unsigned len = bits(16);
      const unsigned nlen = bits(16);
      if (auto r = check(); !r) return r;
      if (len != (~nlen & 0xFFFFu))
        return Error("invalid deflate64 data: stored block length does not match its complement");
      stored_left_ = len;
      state_ = State::Stored;
    } else if (type == 1) {
      std::array<std::uint8_t, 288> lengths{};
      std::fill(lengths.begin(), lengths.begin() + 144, 8);
      std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
      std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
      std::fill(lengths.begin() + 280, lengths.end(), 8);
      build_huffman(lengths_, lengths);
      std::array<std::uint8_t, 32> distances{};
      distances.fill(5);
      build_huffman(distances_, distances);
      state_ = State::Huffman;
    } else if (type == 2) {
      if (auto r = read_dynamic_tables(); !r) return r;
      state_ = State::Huffman;
    } else {
      return Error("invalid deflate64 data: invalid block type");
    }
    return Ok{};
  }

  Status<Error> read_dynamic_tables() {
    static constexpr std::array<std::uint8_t, 19> kOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                            11, 4,  12, 3, 13, 2, 14, 1, 15};
    const unsigned nlen = bits(5) + 257;
    const unsigned ndist = bits(5) + 1;
    const unsigned ncode = bits(4) + 4;
    if (auto r = check(); !r) return r;
    if (nlen > 286) return Error("invalid deflate64 data: too many length codes");
    std::array<std::uint8_t, 19> code_lengths{};
    for (unsigned i = 0; i < ncode; ++i)
      code_lengths[kOrder[i]] = static_cast<std::uint8_t>(bits(3));
    if (auto r = check(); !r) return r;
    Huffman codes;
    if (!build_huffman(codes, code_lengths))
      return Error("invalid deflate64 data: invalid code lengths code");

    std::array<std::uint8_t, 286 + 32> lengths{};
    unsigned index = 0;
    while (index < nlen + ndist) {
      const unsigned sym = decode(codes);
      if (auto r = check(); !r) return r;
      if (sym < 16) {
        lengths[index++] = static_cast<std::uint8_t>(sym);
        continue;
      }
      std::uint8_t value = 0;
      unsigned repeat = 0;
      if (sym == 16) {
        if (index == 0) return Error("invalid deflate64 data: repeat with no first length");
        value = lengths[index - 1];
        repeat = 3 + bits(2);
      } else if (sym == 17) {
        repeat = 3 + bits(3);
      } else {
        repeat = 11 + bits(7);
      }
      if (auto r = check(); !r) return r;
      if (index + repeat > nlen + ndist)
        return Error("invalid deflate64 data: too many code lengths");
      while (repeat-- > 0) lengths[index++] = value;
    }
    if (lengths[256] == 0) return Error("invalid deflate64 data: no end-of-block code");
    if (!build_huffman(lengths_, std::span(lengths.data(), nlen)))
      return Error("invalid deflate64 data: invalid literal/length code");
    if (!build_huffman(distances_, std::span(lengths.data() + nlen, ndist)))
      return Error("invalid deflate64 data: invalid distance code");
    return Ok{};
  }

  Status<Error> read_match(unsigned length_index) {
    if (length_index >= kLengthBase.size())
      return Error("invalid deflate64 data: invalid length code");
    const std::uint32_t length = kLengthBase[length_index] + bits(kLengthExtra[length_index]);
    const unsigned dsym = decode(distances_);
    if (auto r = check(); !r) return r;
    if (dsym >= kDistanceBase.size()) return Error("invalid deflate64 data: invalid distance code");
    const std::uint32_t distance = kDistanceBase[dsym] + bits(kDistanceExtra[dsym]);
    if (auto r = check(); !r) return r;
    if (distance > history_) return Error("invalid deflate64 data: distance too far back");
    copy_length_ = length;
    copy_distance_ = distance;
    return Ok{};
  }

  Input input_;
  std::vector<std::uint8_t> window_;
  std::size_t window_pos_ = 0;
  std::size_t history_ = 0;  // bytes in the window, up to its size
  std::uint64_t bit_buffer_ = 0;
  unsigned bit_count_ = 0;
  bool overrun_ = false;
  const char* invalid_ = nullptr;
  std::optional<Error> error_;
  State state_ = State::Header;
  bool last_block_ = false;
  std::uint32_t stored_left_ = 0;
  std::uint32_t copy_length_ = 0;
  std::uint32_t copy_distance_ = 0;
  Huffman lengths_;
  Huffman distances_;
};

template <class D>
Result<std::unique_ptr<Decoder>, Error> started(std::unique_ptr<D> decoder, Status<Error> init) {
  if (!init) return std::move(init).error();
  return std::unique_ptr<Decoder>(std::move(decoder));
}

}  // namespace

bool is_supported(std::uint16_t method) {
  switch (method) {
    case kStored:
    case kDeflate:
    case kDeflate64:
    case kBzip2:
    case kLzma:
    case kZstandard:
    case kXz:
      return true;
    default:
      return false;
  }
}

Result<std::unique_ptr<Decoder>, Error> make_decoder(std::uint16_t method,
                                                     std::unique_ptr<Source> source,
                                                     std::uint64_t uncompressed_size) {
  switch (method) {
    case kStored:
      return std::unique_ptr<Decoder>(std::make_unique<StoredDecoder>(std::move(source)));
    case kDeflate:
      return std::unique_ptr<Decoder>(std::make_unique<InflateDecoder>(std::move(source)));
    case kDeflate64:
      return std::unique_ptr<Decoder>(std::make_unique<Deflate64Decoder>(std::move(source)));
    case kBzip2: {
      auto d = std::make_unique<Bzip2Decoder>(std::move(source));
      auto init = d->init();
      return started(std::move(d), std::move(init));
    }
    case kLzma: {
      auto d = std::make_unique<LzmaDecoder>(std::move(source), "LZMA");
      d->defer_zip_lzma(uncompressed_size);
      return std::unique_ptr<Decoder>(std::move(d));
    }
    case kXz: {
      auto d = std::make_unique<LzmaDecoder>(std::move(source), "XZ");
      auto init = d->init_xz();
      return started(std::move(d), std::move(init));
    }
    case kZstandard: {
      auto d = std::make_unique<ZstdDecoder>(std::move(source));
      auto init = d->init();
      return started(std::move(d), std::move(init));
    }
    default:
      return Error(fmt::format("unsupported compression method {}", method));
  }
}

}  // namespace fileherd::platform::codecs
