// Signing a release with the studio's minisign key, and checking a published one's signatures:
// each manifest document gets "<document>.minisig" beside it, whose trusted comment names the
// version folder ("version:<V>", V as the folder is named, commit suffix included; the rule is
// records::signed_version_of), which is what fileherd --trustedPublicKey requires.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "failure.hpp"
#include "platform/minisign.hpp"
#include "platform/runtime.hpp"

namespace fileherd::publish {

// The secret key in the file at `key_file`. A password-protected key takes its password from
// the first line of `password_file`, or, when none is given, from the terminal. Fails with
// SigningKey (an unreadable file, not a key, a wrong password, no terminal to ask on).
Step<platform::minisign::SecretKey> open_signing_key(const std::filesystem::path& key_file,
                                                     const std::filesystem::path& password_file);

// The .minisig text of `document` (the exact bytes written) for the version folder `folder`.
Step<std::string> sign_document(const platform::minisign::SecretKey& key, std::string_view document,
                                std::string_view folder);

// What is wrong with the signature of the document at `document` (its ".minisig" beside it)
// against `key` and the version folder `folder`, if anything: missing, malformed, another key,
// not matching, or another version in its comment.
std::optional<std::string> signature_fault(const std::filesystem::path& document,
                                           const platform::minisign::PublicKey& key,
                                           std::string_view folder);

// Whether the document at `document` has a signature beside it, in words for the check's report:
// "not signed", "signed, trusted comment \"...\"" or "signature unreadable: ...".
std::string signature_state(const std::filesystem::path& document);

// Signs the version already published at `version_directory` (SITE/V) as publishing it with the
// key would have: both documents (and the chunk index, when the version has one) get their
// signature for the folder's version, each written
// under a temporary name beside it and renamed into place only once both are written, so no
// half-written signature is ever served; nothing else in SITE/V is touched (a signature that
// was there is replaced). The version must pass check_release first (without the patch tool):
// otherwise CheckFailed or CheckUnreadable with its faults. Fails with SigningKey, Write, or
// Interrupted once `stop` is requested.
Step<platform::Ok> sign_release(const std::filesystem::path& version_directory,
                                const std::filesystem::path& key_file,
                                const std::filesystem::path& password_file,
                                platform::runtime::StopToken stop = {});

}  // namespace fileherd::publish
