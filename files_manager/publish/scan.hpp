// The build folder as a release sees it: the plain files, and the bundles (folders named in the
// configuration) that travel as one archive each, with every problem that would make the
// installed tree differ from the folder.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace fileherd::publish {

using platform::Error;
using platform::Result;

// What a file looked like when the folder was scanned; a file that differs when it is read
// changed under the publisher.
struct Seen {
  std::uint64_t size = 0;
  std::timespec mtime{};
  bool executable = false;  // any execute bit

  bool same_as(const struct stat& now) const;
};

struct SourceFile {
  std::string relative;  // below the build folder, "/"-separated, e.g. "data/level1.bin"
  Seen seen;
};

struct BundleEntry {
  enum class Kind : std::uint8_t { File, Link, Directory };
  // Relative to the bundle's parent folder, where the archive is unpacked: "Tool.app/Contents/x";
  // a directory's name ends in "/".
  std::string name;
  Kind kind = Kind::File;
  std::string link_text;  // a link's target as written
  Seen seen;              // a file's
};

struct Bundle {
  std::string relative;  // the bundle folder below the build folder, e.g. "Apps/Tool.app"
  std::vector<BundleEntry> entries;  // sorted by name
};

struct BuildTree {
  std::vector<SourceFile> files;  // sorted by relative path (bytes)
  std::vector<Bundle> bundles;    // sorted likewise
};

// The bundles a configuration would declare so that the links at `links` (below the build
// folder, outside every bundle) travel in archives: `declared` and, for each link, its
// outermost folder named like a macOS bundle (".app", ".framework", ".bundle", ".plugin"), else
// the folder it is in; a folder inside another one of the list is left out, since bundles do not
// nest. Sorted. A link at the top of the build has no folder and adds nothing.
std::vector<std::string> bundles_for_links(const std::vector<std::string>& declared,
                                           const std::vector<std::string>& links);

// Walks `build` without following links. `bundles` are relative folder paths from the
// configuration. Fails with one cause per problem found (a link outside a bundle or one that
// leaves the folder it is unpacked into, a name fileherd would refuse or a disk would confuse,
// a special file, an unreadable folder, a bundle that is not a folder). When links outside
// bundles are among the problems, the message ends with the configuration that would declare
// their bundles.
Result<BuildTree, Error> scan_build(const std::filesystem::path& build,
                                    const std::vector<std::string>& bundles);

}  // namespace fileherd::publish
