// CRC-32 with the widest folding routine the processor runs.
#include "platform/crc32.hpp"

#include <libdeflate.h>

#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define FILEHERD_CRC32_FOLD 1
#endif

namespace fileherd::platform::crc32 {

#if defined(FILEHERD_CRC32_FOLD)
namespace {

// Large inputs on processors with wide carry-less multiplication (VPCLMULQDQ): with AVX-512,
// four 64-byte registers fold the data 256 bytes at a time; with AVX2 only, eight 32-byte ones
// do. Either is several times the rate of libdeflate's 128-bit routine (libdeflate 1.14 has no
// VPCLMULQDQ routine of its own), and the folded remainder and the last bytes go through
// libdeflate. A file
// check reads data about as fast as the system copies it out of the page cache, so the CRC's
// own rate is most of what separates it from a plain read.
//
// Folding works on the raw CRC register (no inversion before or after). Carrying a 128-bit lane
// A forward over D bits is A.lo * k(D + 32) ^ A.hi * k(D - 32), where k(n) is x^n mod P
// bit-reflected and shifted left once (P the CRC-32 polynomial 0x104C11DB7): the result is the
// same polynomial modulo P, D bits further on.
constexpr std::size_t kFoldBlock = 256;

// Each pair is {k(D + 32), k(D - 32)} for the distance D in bits.
constexpr std::uint64_t k2048[2] = {0x11542778aULL, 0x1322d1430ULL};
constexpr std::uint64_t k512[2] = {0x154442bd4ULL, 0x1c6e41596ULL};
constexpr std::uint64_t k384[2] = {0x3db1ecdcULL, 0x174359406ULL};
constexpr std::uint64_t k256[2] = {0xf1da05aaULL, 0x15a546366ULL};
constexpr std::uint64_t k128[2] = {0x1751997d0ULL, 0xccaa009eULL};

#define FILEHERD_FOLD_TARGET __attribute__((target("avx512f,avx512vl,vpclmulqdq,pclmul")))

FILEHERD_FOLD_TARGET inline __m512i fold(__m512i x, __m512i k) {
  return _mm512_xor_si512(_mm512_clmulepi64_epi128(x, k, 0x00),
                          _mm512_clmulepi64_epi128(x, k, 0x11));
}

FILEHERD_FOLD_TARGET inline __m512i fold_into(__m512i x, __m512i k, __m512i next) {
  // The three-way XOR of both products and the next data in one instruction (0x96: a ^ b ^ c).
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00),
                                   _mm512_clmulepi64_epi128(x, k, 0x11), next, 0x96);
}

FILEHERD_FOLD_TARGET inline __m512i load(const std::uint8_t* at) { return _mm512_loadu_si512(at); }

FILEHERD_FOLD_TARGET inline __m512i lanes_of(const std::uint64_t (&k)[2]) {
  return _mm512_set_epi64(static_cast<long long>(k[1]), static_cast<long long>(k[0]),
                          static_cast<long long>(k[1]), static_cast<long long>(k[0]),
                          static_cast<long long>(k[1]), static_cast<long long>(k[0]),
                          static_cast<long long>(k[1]), static_cast<long long>(k[0]));
}

// `data.size()` >= kFoldBlock.
FILEHERD_FOLD_TARGET std::uint32_t update_fold512(std::uint32_t crc,
                                                  std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();

  // The register of the bytes before these goes into their first four bytes.
  const __m512i start =
      _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<int>(~crc));
  __m512i x0 = _mm512_xor_si512(load(p), start);
  __m512i x1 = load(p + 64);
  __m512i x2 = load(p + 128);
  __m512i x3 = load(p + 192);
  p += kFoldBlock;
  n -= kFoldBlock;

  const __m512i by2048 = lanes_of(k2048);
  while (n >= kFoldBlock) {
    x0 = fold_into(x0, by2048, load(p));
    x1 = fold_into(x1, by2048, load(p + 64));
    x2 = fold_into(x2, by2048, load(p + 128));
    x3 = fold_into(x3, by2048, load(p + 192));
    p += kFoldBlock;
    n -= kFoldBlock;
  }

  // Four registers into one, then whole 64-byte blocks still left.
  const __m512i by512 = lanes_of(k512);
  x1 = fold_into(x0, by512, x1);
  x2 = fold_into(x1, by512, x2);
  x3 = fold_into(x2, by512, x3);
  while (n >= 64) {
    x3 = fold_into(x3, by512, load(p));
    p += 64;
    n -= 64;
  }

  // The four lanes into the last one: the first is 384 bits before it, the second 256, the
  // third 128; the last itself is not moved.
  const __m512i by_lane =
      _mm512_set_epi64(0, 0, static_cast<long long>(k128[1]), static_cast<long long>(k128[0]),
                       static_cast<long long>(k256[1]), static_cast<long long>(k256[0]),
                       static_cast<long long>(k384[1]), static_cast<long long>(k384[0]));
  alignas(64) std::uint64_t last[8];
  alignas(64) std::uint64_t moved[8];
  _mm512_store_si512(last, x3);
  _mm512_store_si512(moved, fold(x3, by_lane));

  // The 16 bytes of the folded lane stand for everything before them: their CRC from a zero
  // register (kInitial's inverse), then the bytes after them.
  const std::uint64_t folded[2] = {last[6] ^ moved[0] ^ moved[2] ^ moved[4],
                                   last[7] ^ moved[1] ^ moved[3] ^ moved[5]};
  const std::uint32_t head = libdeflate_crc32(0xFFFFFFFFu, folded, sizeof folded);
  return libdeflate_crc32(head, p, n);
}

#define FILEHERD_FOLD256_TARGET __attribute__((target("avx2,vpclmulqdq,pclmul")))

FILEHERD_FOLD256_TARGET inline __m256i fold(__m256i x, __m256i k) {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x00),
                          _mm256_clmulepi64_epi128(x, k, 0x11));
}

// Without AVX-512 there is no three-way XOR: two of them.
FILEHERD_FOLD256_TARGET inline __m256i fold_into(__m256i x, __m256i k, __m256i next) {
  return _mm256_xor_si256(fold(x, k), next);
}

FILEHERD_FOLD256_TARGET inline __m256i load256(const std::uint8_t* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

FILEHERD_FOLD256_TARGET inline __m256i lanes256_of(const std::uint64_t (&k)[2]) {
  return _mm256_set_epi64x(static_cast<long long>(k[1]), static_cast<long long>(k[0]),
                           static_cast<long long>(k[1]), static_cast<long long>(k[0]));
}

// `data.size()` >= kFoldBlock. Eight registers rather than four keep as many products in flight
// as the 512-bit routine: the multiplier's latency, not its width, bounds a single chain.
FILEHERD_FOLD256_TARGET std::uint32_t update_fold256(std::uint32_t crc,
                                                     std::span<const std::uint8_t> data) {
  constexpr int kRegisters = 8;
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();

  __m256i x[kRegisters];
  for (int i = 0; i < kRegisters; ++i) x[i] = load256(p + 32 * i);
  x[0] = _mm256_xor_si256(x[0], _mm256_set_epi32(0, 0, 0, 0, 0, 0, 0, static_cast<int>(~crc)));
  p += kFoldBlock;
  n -= kFoldBlock;

  const __m256i by2048 = lanes256_of(k2048);
  while (n >= kFoldBlock) {
    for (int i = 0; i < kRegisters; ++i) x[i] = fold_into(x[i], by2048, load256(p + 32 * i));
    p += kFoldBlock;
    n -= kFoldBlock;
  }

  // Eight registers into one, then whole 32-byte blocks still left.
  const __m256i by256 = lanes256_of(k256);
  for (int i = 1; i < kRegisters; ++i) x[i] = fold_into(x[i - 1], by256, x[i]);
  __m256i last_register = x[kRegisters - 1];
  while (n >= 32) {
    last_register = fold_into(last_register, by256, load256(p));
    p += 32;
    n -= 32;
  }

  // The first lane 128 bits on, into the second.
  const __m256i by_lane =
      _mm256_set_epi64x(0, 0, static_cast<long long>(k128[1]), static_cast<long long>(k128[0]));
  alignas(32) std::uint64_t last[4];
  alignas(32) std::uint64_t moved[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(last), last_register);
  _mm256_store_si256(reinterpret_cast<__m256i*>(moved), fold(last_register, by_lane));

  const std::uint64_t folded[2] = {last[2] ^ moved[0], last[3] ^ moved[1]};
  const std::uint32_t head = libdeflate_crc32(0xFFFFFFFFu, folded, sizeof folded);
  return libdeflate_crc32(head, p, n);
}

bool has_fold512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("pclmul");
}

bool has_fold256() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq") &&
         __builtin_cpu_supports("pclmul");
}

std::vector<Routine> detect_routines() {
  std::vector<Routine> routines;
  if (has_fold512()) routines.push_back(Routine::Fold512);
  if (has_fold256()) routines.push_back(Routine::Fold256);
  routines.push_back(Routine::Library);
  return routines;
}

}  // namespace
#endif

namespace {

const std::vector<Routine>& routines() {
#if defined(FILEHERD_CRC32_FOLD)
  static const std::vector<Routine> detected = detect_routines();
#else
  static const std::vector<Routine> detected = {Routine::Library};
#endif
  return detected;
}

// Short inputs gain nothing from the wide registers.
constexpr std::size_t kWideThreshold = 1024;

}  // namespace

std::span<const Routine> available_routines() { return routines(); }

std::uint32_t update_with(Routine routine, std::uint32_t crc, std::span<const std::uint8_t> data) {
#if defined(FILEHERD_CRC32_FOLD)
  if (data.size() >= kWideThreshold) {
    if (routine == Routine::Fold512) return update_fold512(crc, data);
    if (routine == Routine::Fold256) return update_fold256(crc, data);
  }
#else
  (void)routine;
#endif
  return libdeflate_crc32(crc, data.data(), data.size());
}

std::uint32_t update(std::uint32_t crc, std::span<const std::uint8_t> data) {
  // Detected once, on first use (not at static initialisation, which another file's may precede).
  static const Routine widest = routines().front();
  return update_with(widest, crc, data);
}

}  // namespace fileherd::platform::crc32
