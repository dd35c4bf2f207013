// Signatures in minisign's format, so that a release signed with the standard `minisign` tool
// verifies here and one signed here verifies with `minisign -V`. The cryptography is
// libsodium's: Ed25519, BLAKE2b, scrypt for password-protected secret keys.
//
// The text forms, each two lines per part, an "untrusted comment: " line over a base64 line:
//   public key   "Ed" || key id (8) || Ed25519 public key (32)
//   secret key   "Ed" || kdf ("Sc" scrypt, or two zero bytes: not encrypted) || "B2" ||
//                salt (32) || opslimit (8, little-endian) || memlimit (8, little-endian) ||
//                [key id (8) || Ed25519 secret key (64) || checksum (32)], the bracket XORed with
//                the scrypt stream of the password when encrypted; the checksum is the
//                BLAKE2b-256 of "Ed" || key id || secret key
//   signature    "ED" || key id (8) || Ed25519 signature (64) of the BLAKE2b-512 hash of the
//                file (minisign's default), or "Ed" || ... of the file's bytes (its legacy form);
//                then "trusted comment: <text>" and the base64 of the Ed25519 signature of
//                signature (64) || text: the comment is signed too, so it cannot be swapped.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace fileherd::platform::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Wiped from memory when it goes. Movable; copies are wiped too.
struct SecretKey {
  KeyId key_id{};
  std::array<std::uint8_t, 64> key{};  // libsodium's form: seed || public key
  SecretKey() = default;
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();
};

enum class Algorithm {
  Prehashed,  // "ED": over the BLAKE2b-512 hash of the file
  Legacy,     // "Ed": over the file's bytes
};

struct Signature {
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it: the eight bytes as a little-endian number in upper-case
// hexadecimal, without leading zeros.
std::string key_id_text(const KeyId& key_id);

// Whether one tab-separated field of a trusted comment is exactly `field` (minisign's own
// comments are such fields: "timestamp:...\tfile:...\thashed"). Whole fields only: a comment
// "version:1.0.1" has no field "version:1.0".
bool comment_has_field(std::string_view comment, std::string_view field);

// A public key given as its file's text ("untrusted comment: ..." then the key line) or as the
// key line alone ("RW...", as `minisign -P` takes it). Surrounding white space is ignored. A
// secret key's refusal warns never to ship it.
Result<PublicKey> parse_public_key(std::string_view text);

// Whether `text` is a secret key (its file's text or its key line, protected or not): text that
// must never be shown, shipped or logged.
bool is_secret_key(std::string_view text);

// What a message shows in place of a value that is a secret key.
inline constexpr std::string_view kSecretKeyNotShown = "(a minisign secret key, not shown)";

// Whether a secret key file's text asks for a password (its kdf is scrypt). An error when the
// text is not a secret key.
Result<bool> secret_key_is_encrypted(std::string_view text);

// A secret key from its file's text; `password` is needed when the key is encrypted and ignored
// otherwise. A wrong password is told by the checksum.
Result<SecretKey> parse_secret_key(std::string_view text, std::string_view password = {});

// A .minisig file's text. Lines may end in "\r\n"; the last line break is optional.
Result<Signature> parse_signature(std::string_view text);

// BLAKE2b-512 over bytes given in pieces: what a prehashed signature signs.
class Prehash {
 public:
  Prehash();
  ~Prehash();
  Prehash(Prehash&&) noexcept;
  Prehash& operator=(Prehash&&) noexcept;

  void update(std::span<const char> data);
  std::array<std::uint8_t, 64> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Checks `signature` against `key` for a file: `file_hash` is the Prehash of the file's bytes
// (for Algorithm::Prehashed), `file` the bytes themselves (for Algorithm::Legacy; unused
// otherwise). The error says which check failed: another key's id, the file's signature, or the
// trusted comment's.
Status<> verify(const PublicKey& key, const Signature& signature,
                const std::array<std::uint8_t, 64>& file_hash, std::string_view file = {});
// The same with the whole file in memory.
Status<> verify(const PublicKey& key, const Signature& signature, std::string_view file);

// The .minisig text of a prehashed signature of `file` by `key`, with the given comments (neither
// may hold a line break). Ed25519 is deterministic: the same inputs give the same text.
Result<std::string> sign(const SecretKey& key, std::string_view file,
                         std::string_view trusted_comment,
                         std::string_view untrusted_comment = "signature from minisign secret key");

// The public key of `key` in its file form, as `minisign -G` writes it.
std::string public_key_file(const SecretKey& key);

// The text of the key file at `path`: a regular file of at most 64 KiB.
Result<std::string> read_key_file(const std::string& path);

// Why a command line's value is no public key: why it is no key text (`as_text`), and why it is
// no file holding one (`as_file`): the file could not be read (`file_read` false), or its text
// holds no key (`file_read` true).
struct PublicKeyRefusal {
  Error as_text;
  Error as_file;
  bool file_read = false;
};

// The key that a command line's value gives: minisign's public-key text (the key line alone or
// the whole file), else the path of a file that holds it. Each program words the refusal its
// own way.
Result<PublicKey, PublicKeyRefusal> public_key_from(std::string_view value);

// Signs `file` with the secret key in the file at `key_path` (its password, when it has one, in
// `password`) and yields the .minisig text: the whole step a publishing tool needs.
Result<std::string> sign_with_key_file(const std::string& key_path, std::string_view file,
                                       std::string_view trusted_comment,
                                       std::string_view password = {});

}  // namespace fileherd::platform::minisign
