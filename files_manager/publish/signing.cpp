// Signing the documents of a release, and checking a published one's signatures.
#include "signing.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "check.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/terminal.hpp"
#include "platform/text.hpp"
#include "previous.hpp"
#include "records/chunk_index.hpp"
#include "records/manifest.hpp"

namespace fileherd::publish {
namespace fs = platform::fs;
namespace minisign = platform::minisign;
using platform::text::debug;
namespace {

constexpr std::string_view kLogTarget = "fileherd::publish";

// A document fileherd reads is at most 512 MiB; its signature a few hundred bytes.
constexpr std::uint64_t kDocumentLimit = std::uint64_t{512} << 20;

// `next_step`, when given, is a sentence that follows the message and says what to do.
Failure key_failure(const std::filesystem::path& key_file, Error error,
                    std::string_view next_step = {}) {
  std::string message = fmt::format("Failed to open the signing key {}", debug(key_file));
  if (!next_step.empty()) message += fmt::format(". {}", next_step);
  return fail(Code::SigningKey, std::move(error).context(std::move(message)));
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
    // CI and services run without a terminal; the password can come from a file there.
    if (!given && password_file.empty() && !platform::terminal::has_terminal())
      return key_failure(key_file, std::move(given).error(),
                         "It is protected by a password and there is no terminal to ask for it "
                         "on: give --signingKeyPassword FILE, a file whose first line is the "
                         "password");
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

std::string signature_state(const std::filesystem::path& document) {
  std::filesystem::path signature_path = document;
  signature_path += ".minisig";
  if (!fs::lstat(signature_path)) return "not signed";
  auto text = minisign::read_key_file(signature_path.string());
  auto signature = text ? minisign::parse_signature(*text) : std::move(text).error();
  if (!signature) return fmt::format("signature unreadable: {}", signature.error().message());
  return fmt::format("signed, trusted comment {}", debug(signature->trusted_comment));
}

namespace {

// Writes `text` to a new file at `path`, on disk before it returns.
platform::Status<Failure> write_durably(const std::filesystem::path& path, std::string_view text) {
  auto fd = fs::create_fresh(path, 0644);
  if (!fd) return write_failure(path, std::move(fd).error());
  auto written = fs::write_all(fd->get(), text);
  if (written) written = fs::fsync(fd->get());
  if (written) written = fd->close();
  if (!written) return write_failure(path, std::move(written).error());
  return platform::Ok{};
}

}  // namespace

Step<platform::Ok> sign_release(const std::filesystem::path& version_directory,
                                const std::filesystem::path& key_file,
                                const std::filesystem::path& password_file,
                                platform::runtime::StopToken stop) {
  std::filesystem::path directory = version_directory;
  if (!directory.has_filename()) directory = directory.parent_path();
  // The key first: a wrong password costs nothing but the question.
  auto key = open_signing_key(key_file, password_file);
  if (!key) return std::move(key).error();
  if (auto checked = check_release(directory, {}, stop); !checked)
    return fail(checked.error().code,
                std::move(checked.error().error)
                    .context(fmt::format("Refusing to sign {}: its documents do not pass --check",
                                         debug(directory))));
  if (stop.stop_requested()) return fail(Code::Interrupted, Error("Stopped"));
  const std::string folder = directory.filename().string();
  // In the order publishing writes them: the chunk index (when the version has one), then the
  // manifests, Manifest.hdiffpatch.json last, as fileherd asks for it first.
  std::vector<std::string_view> documents;
  if (fs::lstat(directory / records::kChunkIndexName))
    documents.push_back(records::kChunkIndexName);
  documents.push_back(kPlainManifest);
  documents.push_back(kPatchedManifest);
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> renames;
  auto remove_written = [&renames] {
    for (const auto& [temporary, final_path] : renames) (void)fs::unlink(temporary);
  };
  for (std::string_view name : documents) {
    const std::filesystem::path document = directory / name;
    auto bytes = read_document(document);
    if (!bytes) {
      remove_written();
      return fail(Code::CheckUnreadable, std::move(bytes).error().context(
                                             fmt::format("Failed to read {}", debug(document))));
    }
    auto signature = sign_document(*key, *bytes, folder);
    if (!signature) {
      remove_written();
      return std::move(signature).error();
    }
    std::filesystem::path final_path = document;
    final_path += ".minisig";
    const std::filesystem::path temporary =
        directory / fmt::format(".{}.minisig.{}", name, ::getpid());
    if (auto written = write_durably(temporary, *signature); !written) {
      (void)fs::unlink(temporary);
      remove_written();
      return std::move(written).error();
    }
    renames.emplace_back(temporary, final_path);
  }
  for (const auto& [temporary, final_path] : renames) {
    if (auto moved = fs::rename(temporary, final_path); !moved) {
      remove_written();
      return write_failure(final_path, std::move(moved).error());
    }
  }
  std::string names;
  for (std::string_view name : documents)
    names += fmt::format("{}{}.minisig", names.empty() ? "" : ", ", name);
  LOG_INFO(kLogTarget, "Signed {}: {}, trusted comment {}", debug(directory), names,
           debug(records::signed_version_of(folder).comment_field));
  return platform::Ok{};
}

}  // namespace fileherd::publish
