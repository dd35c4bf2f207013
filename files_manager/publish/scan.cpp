// The scan of the build folder: files, bundles and the problems that refuse a release.
#include "scan.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "names.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace fileherd::publish {
namespace fs = platform::fs;
namespace {

// Names at the top of a release that fileherd or the endpoint use for themselves: the temporary
// folder of an installation, the two documents, their signatures and the patch tree of a
// version, the index, the chunk index and its signature; and the folders where the publisher
// keeps a release's new chunks and the diff tool's inputs while it works, in the very folder that
// becomes the version (a build's file there would be moved into the store, or deleted).
constexpr std::string_view kReserved[] = {"temp",
                                          "manifest.json",
                                          "manifest.hdiffpatch.json",
                                          "manifest.json.minisig",
                                          "manifest.hdiffpatch.json.minisig",
                                          "patches",
                                          ".publish-index.json",
                                          "chunks.json.zst",
                                          "chunks.json.zst.minisig",
                                          ".chunks",
                                          ".work"};

std::timespec mtime_of(const struct stat& st) {
#if defined(__APPLE__)
  return st.st_mtimespec;
#else
  return st.st_mtim;
#endif
}

Seen seen_of(const struct stat& st) {
  return Seen{static_cast<std::uint64_t>(st.st_size), mtime_of(st), (st.st_mode & 0111) != 0};
}

std::string join(std::string_view parent, std::string_view name) {
  return parent.empty() ? std::string(name) : fmt::format("{}/{}", parent, name);
}

// Whether the link at `link` (relative to the unpacking folder), whose text is `text`, stays
// inside that folder when it is followed lexically.
bool link_stays_inside(std::string_view link, std::string_view text) {
  if (text.empty() || text.front() == '/') return false;
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; start < link.size();) {
    const std::size_t slash = std::min(link.find('/', start), link.size());
    parts.push_back(link.substr(start, slash - start));
    start = slash + 1;
  }
  parts.pop_back();  // the link's own name
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t slash = std::min(text.find('/', start), text.size());
    const std::string_view part = text.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      parts.push_back(part);
    } else if (parts.empty()) {
      return false;
    } else {
      parts.pop_back();
    }
  }
  return true;
}

// The folder to declare as a bundle for a link at `relative`, or "" for a link at the top.
std::string bundle_folder_for(std::string_view relative) {
  const std::size_t last = relative.rfind('/');
  if (last == std::string_view::npos) return {};
  for (std::size_t start = 0; start < last;) {
    const std::size_t slash = relative.find('/', start);
    const std::string_view part = relative.substr(start, slash - start);
    for (std::string_view suffix : {".app", ".framework", ".bundle", ".plugin"})
      if (part.size() > suffix.size() && part.ends_with(suffix))
        return std::string(relative.substr(0, slash));
    start = slash + 1;
  }
  return std::string(relative.substr(0, last));
}

bool inside_folder(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// `{"bundles": [...]}` with `bundles` as JSON strings.
std::string bundles_document(const std::vector<std::string>& bundles) {
  std::string text = "{\"bundles\": [";
  for (std::size_t i = 0; i < bundles.size(); ++i) {
    if (i > 0) text += ", ";
    platform::json::append_escaped(text, bundles[i]);
  }
  return text + "]}";
}

class Walker {
 public:
  Walker(const std::filesystem::path& build, const std::vector<std::string>& bundles)
      : build_(build), bundle_names_(bundles.begin(), bundles.end()) {}

  void walk(const std::string& relative, Bundle* bundle, std::size_t bundle_prefix);
  BuildTree tree;
  std::vector<std::string> problems;
  std::set<std::string> bundles_found;
  std::vector<std::string> unbundled_links;

 private:
  void entry(const std::string& relative, Bundle* bundle, std::size_t bundle_prefix);
  void claim(const std::string& relative);

  std::filesystem::path build_;
  std::set<std::string> bundle_names_;
  std::map<std::string, std::string> folded_;  // folded name → the first name with it
};

void Walker::claim(const std::string& relative) {
  if (auto problem = name_problem(relative)) {
    problems.push_back(fmt::format("{}: {}", relative, *problem));
    return;
  }
  const std::string key = folded(relative);
  if (relative.find('/') == std::string::npos &&
      std::find(std::begin(kReserved), std::end(kReserved), key) != std::end(kReserved))
    problems.push_back(fmt::format("{}: the name is reserved for fileherd's own use", relative));
  auto [it, fresh] = folded_.emplace(key, relative);
  if (!fresh)
    problems.push_back(
        fmt::format("{}: the same file as {} on a case-insensitive disk", relative, it->second));
}

void Walker::walk(const std::string& relative, Bundle* bundle, std::size_t bundle_prefix) {
  auto dir = fs::Directory::open_at(fs::kCurrentDirectory, build_ / relative, false);
  if (!dir) {
    problems.push_back(fmt::format("{}: cannot be listed: {}", relative.empty() ? "." : relative,
                                   dir.error().message()));
    return;
  }
  std::vector<std::string> names;
  while (auto e = dir->next()) names.push_back(e->name);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) entry(join(relative, name), bundle, bundle_prefix);
}

void Walker::entry(const std::string& relative, Bundle* bundle, std::size_t bundle_prefix) {
  claim(relative);
  auto st = fs::lstat(build_ / relative);
  if (!st) {
    problems.push_back(fmt::format("{}: {}", relative, st.error().message()));
    return;
  }
  const std::string inside = bundle ? relative.substr(bundle_prefix) : std::string();
  if (S_ISDIR(st->st_mode)) {
    if (bundle_names_.count(relative)) {
      if (bundle) {
        problems.push_back(
            fmt::format("{}: a bundle inside the bundle {}", relative, bundle->relative));
        return;
      }
      bundles_found.insert(relative);
      Bundle found{relative, {}};
      const std::size_t slash = relative.rfind('/');
      const std::size_t prefix = slash == std::string::npos ? 0 : slash + 1;
      found.entries.push_back(
          {relative.substr(prefix) + "/", BundleEntry::Kind::Directory, {}, {}});
      walk(relative, &found, prefix);
      tree.bundles.push_back(std::move(found));
      return;
    }
    if (bundle) bundle->entries.push_back({inside + "/", BundleEntry::Kind::Directory, {}, {}});
    walk(relative, bundle, bundle_prefix);
  } else if (S_ISREG(st->st_mode)) {
    if (bundle) {
      bundle->entries.push_back({inside, BundleEntry::Kind::File, {}, seen_of(*st)});
    } else {
      tree.files.push_back({relative, seen_of(*st)});
    }
  } else if (S_ISLNK(st->st_mode)) {
    auto text = fs::read_link(build_ / relative);
    if (!bundle) {
      unbundled_links.push_back(relative);
      problems.push_back(fmt::format(
          "{}: a symbolic link outside a bundle (fileherd installs links only from archives)",
          relative));
    } else if (!text) {
      problems.push_back(fmt::format("{}: {}", relative, text.error().message()));
    } else if (!link_stays_inside(inside, text->string())) {
      problems.push_back(fmt::format("{}: the link {} points outside the folder {} unpacks into",
                                     relative, platform::text::debug(text->string()),
                                     bundle->relative));
    } else {
      bundle->entries.push_back({inside, BundleEntry::Kind::Link, text->string(), {}});
    }
  } else {
    problems.push_back(fmt::format("{}: neither a file, a folder nor a link", relative));
  }
}

}  // namespace

std::vector<std::string> bundles_for_links(const std::vector<std::string>& declared,
                                           const std::vector<std::string>& links) {
  std::set<std::string> wanted(declared.begin(), declared.end());
  for (const std::string& link : links)
    if (std::string folder = bundle_folder_for(link); !folder.empty())
      wanted.insert(std::move(folder));
  std::vector<std::string> bundles;
  for (const std::string& folder : wanted) {
    const bool nested = std::any_of(wanted.begin(), wanted.end(), [&folder](const auto& other) {
      return inside_folder(folder, other);
    });
    if (!nested) bundles.push_back(folder);
  }
  return bundles;
}

bool Seen::same_as(const struct stat& now) const {
  const std::timespec t = mtime_of(now);
  return static_cast<std::uint64_t>(now.st_size) == size && t.tv_sec == mtime.tv_sec &&
         t.tv_nsec == mtime.tv_nsec;
}

Result<BuildTree, Error> scan_build(const std::filesystem::path& build,
                                    const std::vector<std::string>& bundles) {
  Walker walker(build, bundles);
  walker.walk("", nullptr, 0);
  for (const std::string& bundle : bundles) {
    if (!walker.bundles_found.count(bundle))
      walker.problems.push_back(fmt::format("{}: named as a bundle but not a folder", bundle));
  }
  if (walker.problems.empty()) {
    std::sort(walker.tree.bundles.begin(), walker.tree.bundles.end(),
              [](const Bundle& a, const Bundle& b) { return a.relative < b.relative; });
    return std::move(walker.tree);
  }
  Error error(walker.problems.back());
  for (auto it = walker.problems.rbegin() + 1; it != walker.problems.rend(); ++it)
    error = Error::with_context(*it, std::move(error));
  std::string message = fmt::format("The build folder {} cannot be published: {} problem(s)",
                                    platform::text::debug(build), walker.problems.size());
  // Links install only from a bundle's archive: the configuration that would publish them is the
  // next step, written out so that it can be copied.
  const std::vector<std::string> wanted = bundles_for_links(bundles, walker.unbundled_links);
  const bool adds = std::any_of(wanted.begin(), wanted.end(), [&bundles](const auto& folder) {
    return std::find(bundles.begin(), bundles.end(), folder) == bundles.end();
  });
  if (adds)
    message += fmt::format(
        ". To publish its links outside bundles, declare the folders that hold them as bundles in "
        "the --config file: {}",
        bundles_document(wanted));
  return Error::with_context(std::move(message), std::move(error));
}

}  // namespace fileherd::publish
