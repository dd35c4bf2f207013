// fs::Tree: steps below a directory that resolve from its descriptor and never follow a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs.hpp"

#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace fileherd::platform::fs {
namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The components of a relative path, "." and empty ones dropped.
std::vector<std::filesystem::path> components_of(const std::filesystem::path& relative) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : relative)
    if (!part.empty() && part != ".") parts.push_back(part);
  return parts;
}

// Whether a relative path text names anything below its start ("", "." and "/" do not).
bool has_components(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('/', at), text.size());
    const std::string_view part = text.substr(at, end - at);
    if (!part.empty() && part != ".") return true;
    at = end + 1;
  }
  return false;
}

// Whether a relative path text has a ".." component.
bool climbs(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('/', at), text.size());
    if (text.substr(at, end - at) == "..") return true;
    at = end + 1;
  }
  return false;
}

// One call that resolves the whole relative path without following a link, where the system
// has one: the result is the descriptor, or -1 with errno set. ENOSYS when there is none, which
// sends the caller to the walk.
int open_without_links(int root_fd, const std::filesystem::path& relative) {
#if defined(__APPLE__)
  return ::openat(root_fd, relative.c_str(), kDirectoryFlags | O_NOFOLLOW_ANY);
#elif defined(__linux__) && defined(SYS_openat2)
  // Asked once per process: a kernel without openat2 (before 5.6) says so on the first call.
  static std::atomic<bool> missing{false};
  if (missing.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  open_how how{};
  how.flags = kDirectoryFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  while (true) {
    const long fd = ::syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == ENOSYS) missing.store(true, std::memory_order_relaxed);
    return -1;
  }
#else
  (void)root_fd;
  (void)relative;
  errno = ENOSYS;
  return -1;
#endif
}

// The walk: one component at a time from the root, each opened with O_NOFOLLOW | O_DIRECTORY,
// so none is ever a link (a link fails the open with ELOOP, or ENOTDIR on some systems). With
// `create` a missing component is made first. On failure errno tells why and `depth` how many
// components were opened before the one that failed.
int walk(int root_fd, const std::vector<std::filesystem::path>& parts, bool create,
         std::size_t& depth) {
  auto current = open_at(root_fd, ".", O_RDONLY | O_DIRECTORY);
  if (!current) return -1;
  for (depth = 0; depth < parts.size(); ++depth) {
    const auto& part = parts[depth];
    auto next = open_at(current->get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!next && create && next.error().os_error() == ENOENT) {
      if (::mkdirat(current->get(), part.c_str(), 0777) != 0 && errno != EEXIST) return -1;
      next = open_at(current->get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    }
    if (!next) {
      errno = next.error().os_error();
      return -1;
    }
    current = std::move(next);
  }
  return current->release();
}

}  // namespace

Result<Tree, Error> Tree::open(const std::filesystem::path& root, bool create,
                               Resolution resolution) {
  if (create)
    if (auto made = fs::create_directories(root); !made) return std::move(made).error();
  auto fd = fs::open(root, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::move(fd).error();
  return Tree(root, std::move(*fd), resolution);
}

Result<std::filesystem::path, Error> Tree::relative(const std::filesystem::path& path) const {
  if (path.is_relative()) return path;
  // The common case, a path built by joining onto the root, without a path walk of its own.
  const std::string& text = path.native();
  const std::string& root = root_.native();
  if (text.size() > root.size() + 1 && text.starts_with(root) &&
      (root.ends_with('/') || text[root.size()] == '/'))
    return std::filesystem::path(text.substr(root.size() + (root.ends_with('/') ? 0 : 1)));
  std::filesystem::path relative = path.lexically_relative(root_);
  if (relative.empty() || *relative.begin() == "..") return Error("Not below the tree");
  return relative;
}

// What a failed resolution met: the first component that is a link is named (as the path the
// caller knows it by); the step did not go through it either way.
Error Tree::link_error(const std::filesystem::path& relative) const {
  std::filesystem::path walked = root_;
  auto current = fs::open_at(fd_.get(), ".", O_RDONLY | O_DIRECTORY);
  for (const auto& part : components_of(relative)) {
    walked /= part;
    if (!current) break;
    auto st = lstat_at(current->get(), part);
    if (st && S_ISLNK(st->st_mode)) return link_in_path(walked);
    current = fs::open_at(current->get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  }
  return Error::from_errno(ELOOP);
}

Result<Fd, Error> Tree::directory(const std::filesystem::path& path, bool create) const {
  auto rel = relative(path);
  if (!rel) return std::move(rel).error();
  if (!has_components(rel->native())) return fs::open_at(fd_.get(), ".", O_RDONLY | O_DIRECTORY);
  // A ".." would climb out of the root: the single-call form refuses it too (EXDEV).
  if (climbs(rel->native())) return Error("Not below the tree");
  int err = ENOSYS;
  if (resolution_ == Resolution::System) {
    const int fd = open_without_links(fd_.get(), *rel);
    if (fd >= 0) return Fd(fd);
    err = errno;
  }
  if (err == ENOSYS || (create && err == ENOENT)) {
    std::size_t depth = 0;
    const int walked = walk(fd_.get(), components_of(*rel), create, depth);
    if (walked >= 0) return Fd(walked);
    err = errno;
  }
  // A component that is a link reads as ELOOP, or as ENOTDIR where O_DIRECTORY is checked first.
  if (err == ELOOP || err == ENOTDIR) {
    Error link = link_error(*rel);
    if (link.os_error() != ELOOP) return link;
    if (err == ENOTDIR) return Error::from_errno(ENOTDIR);
    return link;
  }
  return Error::from_errno(err);
}

Result<Tree::Place, Error> Tree::place(const std::filesystem::path& path,
                                       bool create_parents) const {
  auto rel = relative(path);
  if (!rel) return std::move(rel).error();
  // The last component and what comes before it, cut from the text.
  std::string_view text = rel->native();
  while (text.ends_with('/') || text.ends_with("/."))
    text.remove_suffix(text.ends_with('/') ? 1 : 2);
  const std::size_t slash = text.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (last.empty() || last == ".." || last == ".") return Error("Not below the tree");
  std::filesystem::path name{std::string(last)};
  std::filesystem::path parent{
      std::string(slash == std::string_view::npos ? std::string_view() : text.substr(0, slash))};
  auto dir = directory(parent, create_parents);
  if (!dir) return std::move(dir).error();
  return Place{std::move(*dir), std::move(name)};
}

Status<Error> Tree::unlink(const std::filesystem::path& path) const {
  auto at = place(path, false);
  if (!at) return std::move(at).error();
  return unlink_at(at->directory.get(), at->name);
}

Status<Error> Tree::rename(const std::filesystem::path& from,
                           const std::filesystem::path& to) const {
  auto source = place(from, false);
  if (!source) return std::move(source).error();
  auto target = place(to, true);
  if (!target) return std::move(target).error();
  return rename_at(source->directory.get(), source->name, target->directory.get(), target->name);
}

Status<Error> Tree::remove_tree(const std::filesystem::path& path) const {
  auto at = place(path, false);
  if (!at) return std::move(at).error();
  return fs::remove_tree(at->directory.get(), at->name);
}

}  // namespace fileherd::platform::fs
