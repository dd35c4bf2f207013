// minisign's key, signature and trusted-comment formats over libsodium.
#include "platform/minisign.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/fs.hpp"

namespace fileherd::platform::minisign {
namespace {

// The trailing space belongs to each prefix. An empty comment still keeps it, since only the outer
// ends of a key file are trimmed and a signature's comment lines are not trimmed at all.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kLegacyAlgorithm = "Ed";     // also every key's algorithm
// Differs from the legacy name only in the case of its second letter, so the names must be
// compared byte for byte.
constexpr std::string_view kPrehashedAlgorithm = "ED";  // minisign's default for signatures
constexpr std::string_view kScrypt = "Sc";
// The length is given because a view built from the literal alone would stop at the first NUL and
// be empty.
constexpr std::string_view kNoKdf{"\0\0", 2};
constexpr std::string_view kBlake2b = "B2";
// minisign's own limits for what it writes; a longer text is not one of its files.
constexpr std::size_t kCommentLimit = 8192;
constexpr std::size_t kKeyFileLimit = 64 * 1024;

using Bytes = std::vector<std::uint8_t>;

// libsodium is initialised once, on first use, from whichever thread gets there first (sodium_init
// is safe to call concurrently and again).
void ensure_sodium() {
  // A function's static is initialised once even when threads race for it. sodium_init returns 1
  // when the library was already set up, so only a negative result means failure.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

// The bytes that standard base64 `text` writes, which must be exactly `size` long.
Result<Bytes> decode(std::string_view text, std::size_t size, std::string_view what) {
  Bytes bytes(size + 1);  // one more, so a longer text fails as too long rather than cut
  std::size_t length = 0;
  const char* end = nullptr;
  // With `end` passed, libsodium stops at the first character that is not base64 and still reports
  // success, so the end must be compared with the text's. No characters are ignored: a space
  // inside the text is refused. For a size of 42, a text of 43 bytes decodes but fails on
  // `length`, and one of 44 fails in the call itself.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || length != size)
    return Error(fmt::format("The {} is not the base64 text of {} bytes", what, size));
  // Drops the spare byte. Callers read fields at fixed offsets without further checks, which holds
  // because the result has exactly `size` bytes.
  bytes.resize(size);
  return bytes;
}

std::string encode(std::span<const std::uint8_t> bytes) {
  // The macro counts the terminating NUL: 42 bytes need 57 characters here and leave 56 once it is
  // popped.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the terminating NUL
  return text;
}

// Yields a view into `text`, empty when there is nothing but white space.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  // The last position is inclusive, hence the + 1: in "  RW\n" first is 2 and last is 3, giving a
  // length of 2.
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The lines of `text`, without their "\n" or "\r\n"; no empty last line for a final break.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // On a last line without a break `end` is npos, and substr then takes all that is left.
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    // Leaves nothing after a final break, which ends the loop: "a\nb\n" gives two lines, while
    // "a\n\n" gives "a" and an empty one.
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The size is tested first, so memcmp never reads past a short input.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() &&
         std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

// Copies N bytes from `offset` with no bounds check: the caller must know that offset + N fits, as
// it does for what decode returned.
template <std::size_t N>
std::array<std::uint8_t, N> take(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
  return out;
}

std::uint64_t little_endian(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::uint64_t value = 0;
  // Each byte is widened before the shift, since shifts reach 56 bits and would overflow an int.
  // Bytes 01 02 followed by zeros give 0x0201, or 513.
  for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{bytes[offset + i]} << (8 * i);
  return value;
}

// The key line of a key file's text: the second line after an untrusted comment, or the text
// itself when it is one line.
Result<std::string_view> key_line(std::string_view text, std::string_view what) {
  // Trimming the whole text first makes blank lines around it harmless. A blank line between the
  // comment and the key still counts as a third line and is refused.
  const std::vector<std::string_view> lines = lines_of(trim(text));
  // A comment line standing alone is not taken for a key; it falls through to the refusal below.
  if (lines.size() == 1 && !lines[0].starts_with(kUntrustedPrefix)) return trim(lines[0]);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix))
    return Error(fmt::format("A {} is an \"untrusted comment: \" line and a key line", what));
  return trim(lines[1]);
}

// The checksum of a secret key: BLAKE2b-256 of the algorithm, the key id and the key.
std::array<std::uint8_t, 32> secret_key_checksum(const SecretKey& key) {
  std::array<std::uint8_t, 32> checksum{};
  crypto_generichash_state state;
  // BLAKE2b mixes the output length into its start state, so this 32-byte hash is not a shortened
  // 64-byte one. The length here and in the final call must agree.
  crypto_generichash_init(&state, nullptr, 0, checksum.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(kLegacyAlgorithm.data()),
                            kLegacyAlgorithm.size());
  crypto_generichash_update(&state, key.key_id.data(), key.key_id.size());
  crypto_generichash_update(&state, key.key.data(), key.key.size());
  crypto_generichash_final(&state, checksum.data(), checksum.size());
  return checksum;
}

// The secret key's fields, as laid out after the three algorithm names.
constexpr std::size_t kSaltOffset = 6;
// The offsets work out as salt 6, opslimit 38, memlimit 46 and the key block 54, for 158 bytes in
// all.
constexpr std::size_t kOpsOffset = kSaltOffset + 32;
constexpr std::size_t kMemOffset = kOpsOffset + 8;
constexpr std::size_t kKeynumOffset = kMemOffset + 8;
// Key id, secret key and checksum: the part that the scrypt stream covers, so also the length of
// that stream.
constexpr std::size_t kKeynumSize = 8 + 64 + 32;
constexpr std::size_t kSecretKeySize = kKeynumOffset + kKeynumSize;

// The shape check shared by the three secret-key functions below. It needs no password and does
// not test the checksum, so a text can pass here and still be refused by parse_secret_key.
Result<Bytes> secret_key_bytes(std::string_view text) {
  auto line = key_line(text, "secret key");
  if (!line) return std::move(line).error();
  auto bytes = decode(*line, kSecretKeySize, "secret key");
  if (!bytes) return std::move(bytes).error();
  if (!starts_with(*bytes, kLegacyAlgorithm) ||
      std::string_view(reinterpret_cast<const char*>(bytes->data()) + 4, 2) != kBlake2b)
    return Error("The secret key is not an Ed25519 key with a BLAKE2b checksum");
  // Refusing other values here lets callers treat whatever is not scrypt as unencrypted.
  const std::string_view kdf(reinterpret_cast<const char*>(bytes->data()) + 2, 2);
  if (kdf != kScrypt && kdf != kNoKdf)
    return Error("The secret key is protected by an unknown key derivation");
  return bytes;
}

}  // namespace

// sodium_memzero is used because a compiler may drop a plain memset on memory about to go. The key
// id stays, as it also stands in the public key's file.
SecretKey::~SecretKey() { sodium_memzero(key.data(), key.size()); }

// Defined here so that the header needs no libsodium. The destructor and the moves must therefore
// be defined after it, where the type is complete.
struct Prehash::State {
  crypto_generichash_state state;
};

Prehash::Prehash() : state_(std::make_unique<State>()) {
  ensure_sodium();
  // The output length is fixed at this point: 64 bytes, which must stay the size of the array in
  // finish().
  crypto_generichash_init(&state_->state, nullptr, 0, crypto_generichash_BYTES_MAX);
}
Prehash::~Prehash() = default;
// Leaves the source without a state, so it may only be destroyed or assigned to afterwards.
Prehash::Prehash(Prehash&&) noexcept = default;
Prehash& Prehash::operator=(Prehash&&) noexcept = default;

// How the data is cut into pieces does not matter; the hash depends only on the bytes in order.
void Prehash::update(std::span<const char> data) {
  crypto_generichash_update(&state_->state, reinterpret_cast<const unsigned char*>(data.data()),
                            data.size());
}

// Closes the libsodium state: call it once, after the last update.
std::array<std::uint8_t, 64> Prehash::finish() {
  std::array<std::uint8_t, 64> hash{};
  crypto_generichash_final(&state_->state, hash.data(), hash.size());
  return hash;
}

bool comment_has_field(std::string_view comment, std::string_view field) {
  while (true) {
    const std::size_t tab = comment.find('\t');
    // Without a tab substr takes the whole rest, so the last field is compared too. Looking for
    // "file:a" in "timestamp:1\tfile:a", the first pass compares "timestamp:1", 12 characters are
    // dropped, and the second pass matches.
    if (comment.substr(0, tab) == field) return true;
    if (tab == std::string_view::npos) return false;
    comment.remove_prefix(tab + 1);
  }
}

// The last byte of the id leads the number: AB 01 followed by six zero bytes prints as "1AB".
std::string key_id_text(const KeyId& key_id) {
  // minisign prints the id as a little-endian number, without leading zeros.
  return fmt::format("{:X}", little_endian(key_id, 0));
}

namespace {

Result<PublicKey> parse_public_key_line(std::string_view text) {
  auto line = key_line(text, "public key");
  if (!line) return std::move(line).error();
  // 42 bytes: the algorithm at 0, the key id at 2 and the key at 10. A secret key's 158 bytes
  // already fail on this length.
  auto bytes = decode(*line, 2 + 8 + 32, "public key");
  if (!bytes) return std::move(bytes).error();
  if (!starts_with(*bytes, kLegacyAlgorithm)) return Error("The public key is not an Ed25519 key");
  PublicKey key;
  key.key_id = take<8>(*bytes, 2);
  key.key = take<32>(*bytes, 10);
  return key;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  ensure_sodium();
  auto key = parse_public_key_line(text);
  // The secret key lies beside the public one and is easily taken for it. Whoever holds it can
  // sign releases, so the refusal says so before that file goes anywhere near a launcher.
  if (!key && is_secret_key(text))
    return Error(fmt::format(
        "{}. It is a minisign secret key: never ship that file or put it in a launcher (whoever "
        "holds it can sign releases); give the public key made with it (the file minisign -G -p "
        "writes, \"untrusted comment: minisign public key ...\") instead",
        key.error().message()));
  return key;
}

bool is_secret_key(std::string_view text) {
  ensure_sodium();
  return secret_key_bytes(text).ok();
}

Result<bool> secret_key_is_encrypted(std::string_view text) {
  ensure_sodium();
  auto bytes = secret_key_bytes(text);
  if (!bytes) return std::move(bytes).error();
  return std::string_view(reinterpret_cast<const char*>(bytes->data()) + 2, 2) == kScrypt;
}

Result<SecretKey> parse_secret_key(std::string_view text, std::string_view password) {
  ensure_sodium();
  auto bytes = secret_key_bytes(text);
  if (!bytes) return std::move(bytes).error();
  Bytes& b = *bytes;
  const bool encrypted =
      std::string_view(reinterpret_cast<const char*>(b.data()) + 2, 2) == kScrypt;
  if (encrypted) {
    // scrypt stretches the password into as many bytes as the key block has.
    std::array<std::uint8_t, kKeynumSize> stream{};
    // Salt and both limits come from the key file itself, so a key made with other limits can
    // still be opened.
    if (crypto_pwhash_scryptsalsa208sha256(
            stream.data(), stream.size(), password.data(), password.size(), b.data() + kSaltOffset,
            little_endian(b, kOpsOffset),
            static_cast<std::size_t>(little_endian(b, kMemOffset))) != 0)
      return Error("The secret key's password could not be applied (not enough memory?)");
    // XOR with the same stream undoes the encryption in place. Id, key and checksum are covered
    // together, so a wrong password garbles all three and shows only at the checksum test.
    for (std::size_t i = 0; i < stream.size(); ++i) b[kKeynumOffset + i] ^= stream[i];
    // Whoever has the stream and the key file can recover the key, so it is wiped as soon as it is
    // used.
    sodium_memzero(stream.data(), stream.size());
  }
  SecretKey key;
  key.key_id = take<8>(b, kKeynumOffset);
  key.key = take<64>(b, kKeynumOffset + 8);
  const auto checksum = take<32>(b, kKeynumOffset + 8 + 64);
  // Must come after the three copies above, which read from this buffer.
  sodium_memzero(b.data(), b.size());
  // minisign leaves the checksum of a key without password as zeros; one that is there holds.
  const bool unchecked =
      !encrypted && std::all_of(checksum.begin(), checksum.end(), [](auto c) { return c == 0; });
  // An encrypted key is always checked, since this is the only sign of a wrong password. The
  // comparison takes the same time wherever the bytes differ.
  if (!unchecked && sodium_memcmp(checksum.data(), secret_key_checksum(key).data(), 32) != 0)
    return Error(encrypted ? "Wrong password for the secret key"
                           : "The secret key does not match its checksum");
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  ensure_sodium();
  // Not trimmed as key files are: an extra blank line at the end makes a fifth line and is
  // refused.
  const std::vector<std::string_view> lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix))
    return Error(
        "A signature is four lines: an untrusted comment, the signature, a trusted comment and "
        "its signature");
  auto signature_bytes = decode(trim(lines[1]), 2 + 8 + 64, "signature");
  if (!signature_bytes) return std::move(signature_bytes).error();
  auto global_bytes = decode(trim(lines[3]), 64, "trusted comment's signature");
  if (!global_bytes) return std::move(global_bytes).error();
  Signature signature;
  // Both forms have the same length, so only the two-letter name tells what was signed.
  if (starts_with(*signature_bytes, kPrehashedAlgorithm))
    signature.algorithm = Algorithm::Prehashed;
  else if (starts_with(*signature_bytes, kLegacyAlgorithm))
    signature.algorithm = Algorithm::Legacy;
  else
    return Error("The signature is of an unknown algorithm");
  signature.key_id = take<8>(*signature_bytes, 2);
  signature.signature = take<64>(*signature_bytes, 10);
  // Kept exactly, spaces included, because these bytes are signed; trimming would make the
  // comment's check fail.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  if (signature.trusted_comment.size() > kCommentLimit)
    return Error("The trusted comment is longer than a signature's may be");
  signature.global_signature = take<64>(*global_bytes, 0);
  return signature;
}

Status<> verify(const PublicKey& key, const Signature& signature,
                const std::array<std::uint8_t, 64>& file_hash, std::string_view file) {
  ensure_sodium();
  // Comparing ids gives a clearer error than a failed signature. The id is not itself signed, so a
  // match proves nothing until the checks below pass.
  if (signature.key_id != key.key_id)
    return Error(fmt::format("The signature is from another key: key id {}, trusted key id {}",
                             key_id_text(signature.key_id), key_id_text(key.key_id)));
  const bool prehashed = signature.algorithm == Algorithm::Prehashed;
  const auto* message =
      prehashed ? file_hash.data() : reinterpret_cast<const unsigned char*>(file.data());
  const std::size_t length = prehashed ? file_hash.size() : file.size();
  if (crypto_sign_verify_detached(signature.signature.data(), message, length, key.key.data()) != 0)
    return Error("The signature does not match the document");
  // The comment's signature covers the 64 raw signature bytes and then the text, which ties the
  // comment to this file's signature. sign() must join them in the same order.
  std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()),
                             signature.signature.size());
  signed_comment += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0)
    return Error("The trusted comment's signature does not match it");
  return Ok{};
}

Status<> verify(const PublicKey& key, const Signature& signature, std::string_view file) {
  // Stays zero for a legacy signature, where the overload called below reads the file's bytes
  // instead.
  std::array<std::uint8_t, 64> hash{};
  if (signature.algorithm == Algorithm::Prehashed) {
    Prehash prehash;
    prehash.update(file);
    hash = prehash.finish();
  }
  return verify(key, signature, hash, file);
}

Result<std::string> sign(const SecretKey& key, std::string_view file,
                         std::string_view trusted_comment, std::string_view untrusted_comment) {
  ensure_sodium();
  // A line feed would break the four-line layout that parse_signature expects, and a carriage
  // return at the end of a comment would be stripped on reading, so the signed text would no
  // longer match.
  if (trusted_comment.find_first_of("\r\n") != std::string_view::npos ||
      untrusted_comment.find_first_of("\r\n") != std::string_view::npos)
    return Error("A signature's comments are one line each");
  // The same limit as in parse_signature, so that what is written here can be read back.
  if (trusted_comment.size() > kCommentLimit)
    return Error("The trusted comment is longer than a signature's may be");
  Prehash prehash;
  prehash.update(file);
  const auto hash = prehash.finish();

  // Algorithm at 0, key id at 2, signature at 10: 74 bytes, the layout parse_signature takes
  // apart.
  std::array<std::uint8_t, 2 + 8 + 64> signature{};
  std::copy(kPrehashedAlgorithm.begin(), kPrehashedAlgorithm.end(), signature.begin());
  std::copy(key.key_id.begin(), key.key_id.end(), signature.begin() + 2);
  // Signs the 64-byte hash, not the file. The length output is not asked for, as an Ed25519
  // signature is always 64 bytes.
  crypto_sign_detached(signature.data() + 10, nullptr, hash.data(), hash.size(), key.key.data());

  // Copies the signature just written, so it must follow the signing call.
  std::string signed_comment(reinterpret_cast<const char*>(signature.data() + 10), 64);
  signed_comment += trusted_comment;
  std::array<std::uint8_t, 64> global{};
  crypto_sign_detached(global.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(signed_comment.data()),
                       signed_comment.size(), key.key.data());
  return fmt::format("{}{}\n{}\n{}{}\n{}\n", kUntrustedPrefix, untrusted_comment, encode(signature),
                     kTrustedPrefix, trusted_comment, encode(global));
}

std::string public_key_file(const SecretKey& key) {
  // The layout that parse_public_key_line reads back: algorithm, key id at 2, key at 10.
  std::array<std::uint8_t, 2 + 8 + 32> bytes{};
  std::copy(kLegacyAlgorithm.begin(), kLegacyAlgorithm.end(), bytes.begin());
  std::copy(key.key_id.begin(), key.key_id.end(), bytes.begin() + 2);
  // The public half is the second half of libsodium's secret key.
  std::copy(key.key.begin() + 32, key.key.end(), bytes.begin() + 10);
  return fmt::format("{}minisign public key {}\n{}\n", kUntrustedPrefix, key_id_text(key.key_id),
                     encode(bytes));
}

Result<std::string> read_key_file(const std::string& path) {
  auto opened = fs::open_regular(path, true);
  if (!opened) return std::move(opened).error().context(fmt::format("Failed to open {}", path));
  // A key file is a few hundred bytes: anything near the limit is something else.
  std::vector<std::uint8_t> buffer(kKeyFileLimit + 1);
  auto n = fs::read_full(opened->get(), buffer);
  if (!n) return std::move(n).error().context(fmt::format("Failed to read {}", path));
  // The buffer has room for one byte past the limit, which is how a larger file shows: 65536 bytes
  // pass, 65537 do not.
  if (*n > kKeyFileLimit) return Error(fmt::format("{} is too large for a key file", path));
  std::string text(reinterpret_cast<const char*>(buffer.data()), *n);
  // The file may hold a secret key, so the buffer is wiped. The returned string is the caller's to
  // wipe, as sign_with_key_file does.
  sodium_memzero(buffer.data(), buffer.size());
  return text;
}

Result<PublicKey, PublicKeyRefusal> public_key_from(std::string_view value) {
  // Key text is tried before the path, so a value that parses as a key never touches the file
  // system.
  auto direct = parse_public_key(value);
  if (direct) return *direct;
  auto text = read_key_file(std::string(value));
  // Both errors are kept, because only the caller can word whether a key or a path was meant.
  if (!text) return PublicKeyRefusal{std::move(direct).error(), std::move(text).error(), false};
  auto from_file = parse_public_key(*text);
  if (!from_file)
    return PublicKeyRefusal{std::move(direct).error(), std::move(from_file).error(), true};
  return *from_file;
}

Result<std::string> sign_with_key_file(const std::string& key_path, std::string_view file,
                                       std::string_view trusted_comment,
                                       std::string_view password) {
  auto text = read_key_file(key_path);
  if (!text) return std::move(text).error();
  auto key = parse_secret_key(*text, password);
  // Done before the result is tested, so the text is wiped whether or not the key parsed. The
  // parsed key has its own copy, which its destructor wipes on return.
  sodium_memzero(text->data(), text->size());
  if (!key) return std::move(key).error().context(fmt::format("Unusable secret key {}", key_path));
  return sign(*key, file, trusted_comment);
}

}  // namespace fileherd::platform::minisign
