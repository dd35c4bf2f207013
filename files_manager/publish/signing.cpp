#include "signing.hpp"

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/terminal.hpp"
#include "platform/text.hpp"
#include "records/manifest.hpp"

namespace fileherd::publish {
namespace minisign = platform::minisign;
using platform::text::debug;
namespace {

// A document fileherd reads is at most 512 MiB; its signature a few hundred bytes.
constexpr std::uint64_t kDocumentLimit = std::uint64_t{512} << 20;

Failure key_failure(const std::filesystem::path& key_file, Error error) {
  return fail(Code::SigningKey, std::move(error).context(fmt::format(
                                    "Failed to open the signing key {}", debug(key_file))));
}

platform::Result<std::string> read_document(const std::filesystem::path& path) {
  auto fd = platform::fs::open_regular(path, false);
  if (!fd) return std::move(fd).error();
  auto st = platform::fs::lstat(path);
  if (st && static_cast<std::uint64_t>(st->st_size) > kDocumentLimit)
    return Error("larger than a document may be");
  return platform::fs::read_to_end(fd->get());
}

}  // namespace

Step<minisign::SecretKey> open_signing_key(const std::filesystem::path& key_file,
                                           const std::filesystem::path& password_file) {
  auto text = minisign::read_key_file(key_file.string());
  if (!text) return key_failure(key_file, std::move(text).error());
  auto encrypted = minisign::secret_key_is_encrypted(*text);
  if (!encrypted) return key_failure(key_file, std::move(encrypted).error());
  std::string password;
  if (*encrypted) {
    auto given =
        password_file.empty()
            ? platform::terminal::read_password(fmt::format("Password for {}: ", key_file.string()))
            : platform::terminal::password_from_file(password_file.string());
    if (!given) return key_failure(key_file, std::move(given).error());
    password = std::move(*given);
  }
  auto key = minisign::parse_secret_key(*text, password);
  std::fill(password.begin(), password.end(), '\0');
  if (!key) return key_failure(key_file, std::move(key).error());
  return *key;  // a copy: the key wipes itself, so no move is declared
}

Step<std::string> sign_document(const minisign::SecretKey& key, std::string_view document,
                                std::string_view folder) {
  auto signature = minisign::sign(key, document, records::signed_version_of(folder).comment_field);
  if (!signature)
    return fail(Code::SigningKey, std::move(signature).error().context(
                                      fmt::format("Failed to sign version {}", debug(folder))));
  return std::move(*signature);
}

std::optional<std::string> signature_fault(const std::filesystem::path& document,
                                           const minisign::PublicKey& key,
                                           std::string_view folder) {
  const std::string name = document.filename().string();
  auto bytes = read_document(document);
  if (!bytes) return fmt::format("{}: {}", name, bytes.error().message());
  std::filesystem::path signature_path = document;
  signature_path += ".minisig";
  auto signature_text = minisign::read_key_file(signature_path.string());
  if (!signature_text)
    return fmt::format("{}: no signature: {}", name, signature_text.error().message());
  auto signature = minisign::parse_signature(*signature_text);
  if (!signature)
    return fmt::format("{}: malformed signature: {}", name, signature.error().message());
  if (auto verified = minisign::verify(key, *signature, *bytes); !verified)
    return fmt::format("{}: {}", name, verified.error().message());
  if (!minisign::comment_has_field(signature->trusted_comment,
                                   records::signed_version_of(folder).comment_field))
    return fmt::format("{}: the signature is for another version: trusted comment {}", name,
                       debug(signature->trusted_comment));
  return std::nullopt;
}

}  // namespace fileherd::publish
