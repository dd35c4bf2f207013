// The staging folder beside SITE/V where a release is written, and the one rename that makes
// it public: a version is either as it was or complete, never half written.
#pragma once

#include <filesystem>
#include <string>

#include "failure.hpp"

namespace fileherd::publish {

class Staging {
 public:
  // Makes SITE/.<version>.staging.<pid>, after removing what stopped runs of this version left
  // (staging folders whose process is gone).
  static Step<Staging> create(const std::filesystem::path& site, const std::string& version);

  Staging(Staging&& other) noexcept;
  Staging& operator=(Staging&&) = delete;
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  // Removes the folder unless it was committed.
  ~Staging();

  const std::filesystem::path& path() const { return path_; }

  // Flushes what was written to disk and puts the folder in place of SITE/<version>: a plain
  // rename, or with `replace` an atomic exchange with the version already there (whose files
  // are then removed). Without `replace` an existing version fails with VersionExists.
  Step<platform::Ok> commit(bool replace);

 private:
  Staging(std::filesystem::path site, std::string version, std::filesystem::path path)
      : site_(std::move(site)), version_(std::move(version)), path_(std::move(path)) {}

  std::filesystem::path site_;
  std::string version_;
  std::filesystem::path path_;
  bool committed_ = false;
};

// Makes everything below `path` durable (one syncfs of its file system; a sync on macOS).
platform::Status<Error> flush_tree(const std::filesystem::path& path);

// Removes a folder tree without following links.
void remove_tree(const std::filesystem::path& path);

}  // namespace fileherd::publish
