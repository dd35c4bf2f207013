// The staging folder and the rename that publishes it.
#include "staging.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace fileherd::publish {
namespace fs = platform::fs;
namespace {

std::string staging_prefix(const std::string& version) {
  return fmt::format(".{}.staging.", version);
}

// Staging folders of this version whose process no longer runs.
void remove_stale(const std::filesystem::path& site, const std::string& version) {
  auto dir = fs::Directory::open_at(fs::kCurrentDirectory, site, true);
  if (!dir) return;
  const std::string prefix = staging_prefix(version);
  while (auto entry = dir->next()) {
    if (entry->name.rfind(prefix, 0) != 0) continue;
    const std::string digits = entry->name.substr(prefix.size());
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::strtol(digits.c_str(), nullptr, 10);
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
      remove_tree(site / entry->name);
  }
}

Failure staging_failure(std::string what, Error error) {
  return fail(Code::Write, std::move(error).context(std::move(what)));
}

// Renames `from` to `to`: exchanging the two when `exchange`, else failing when `to` exists.
int rename_into_place(const std::filesystem::path& from, const std::filesystem::path& to,
                      bool exchange) {
#if defined(__APPLE__)
  return ::renamex_np(from.c_str(), to.c_str(), exchange ? RENAME_SWAP : RENAME_EXCL);
#else
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                     exchange ? RENAME_EXCHANGE : RENAME_NOREPLACE);
#endif
}

}  // namespace

// Makes everything below `path` durable before it becomes public.
platform::Status<Error> flush_tree(const std::filesystem::path& path) {
  auto fd = fs::open(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::move(fd).error();
#if defined(__APPLE__)
  ::sync();  // macOS has no syncfs; this flushes every file system
#else
  if (::syncfs(fd->get()) != 0) return Error::from_errno(errno);
#endif
  return platform::Ok{};
}

void remove_tree(const std::filesystem::path& path) {
  // Removes links themselves, never what they point to. A tree that is not there is no failure,
  // nor is one that cannot be removed: a later run of the same version removes it again.
  (void)fs::remove_tree(AT_FDCWD, path);
}

Step<Staging> Staging::create(const std::filesystem::path& site, const std::string& version) {
  if (auto made = fs::create_directories(site); !made)
    return staging_failure(fmt::format("Failed to create {}", platform::text::debug(site)),
                           std::move(made).error());
  remove_stale(site, version);
  std::filesystem::path path = site / fmt::format("{}{}", staging_prefix(version), ::getpid());
  remove_tree(path);  // a folder of an earlier process that had our number
  if (auto made = fs::mkdir(path, 0755); !made)
    return staging_failure(fmt::format("Failed to create {}", platform::text::debug(path)),
                           std::move(made).error());
  return Staging(site, version, std::move(path));
}

Staging::Staging(Staging&& other) noexcept
    : site_(std::move(other.site_)),
      version_(std::move(other.version_)),
      path_(std::move(other.path_)),
      committed_(other.committed_) {
  other.committed_ = true;  // the moved-from object owns nothing
}

Staging::~Staging() {
  if (!committed_) remove_tree(path_);
}

Step<platform::Ok> Staging::commit(bool replace) {
  const std::filesystem::path target = site_ / version_;
  if (auto flushed = flush_tree(path_); !flushed)
    return staging_failure("Failed to flush the release to disk", std::move(flushed).error());
  const bool exists = ::access(target.c_str(), F_OK) == 0 || errno != ENOENT;
  if (exists && !replace)
    return fail(Code::VersionExists,
                Error(fmt::format("{} is already published; give --replace to publish it again",
                                  platform::text::debug(target))));
  if (rename_into_place(path_, target, exists) != 0) {
    if (errno == EEXIST && !replace)
      return fail(Code::VersionExists,
                  Error(fmt::format("{} is already published", platform::text::debug(target))));
    return staging_failure(
        fmt::format("Failed to move the release to {}", platform::text::debug(target)),
        Error::from_errno(errno));
  }
  committed_ = true;
  // After an exchange the staging name holds the version that was replaced.
  if (exists) remove_tree(path_);
  if (auto site = fs::open(site_, O_RDONLY | O_DIRECTORY)) (void)fs::fsync(site->get());
  return platform::Ok{};
}

}  // namespace fileherd::publish
