#include "manifest_writer.hpp"

#include "platform/json.hpp"
#include "record_json.hpp"

namespace fileherd {
namespace {

void write_files(platform::json::Writer& w, const std::vector<GameFile>& files) {
  w.begin_array();
  for (const GameFile& file : files) write_game_file(w, file);
  w.end_array();
}

}  // namespace

std::string remote_manifest_to_json(const RemoteManifest& manifest, bool with_patches) {
  platform::json::Writer w;
  w.begin_object();
  w.key("version");
  w.string(manifest.version);
  w.key("platform");
  w.string(manifest.platform);
  w.key("files");
  write_files(w, manifest.files);
  w.key("patches");
  w.begin_array();
  if (with_patches) {
    for (const Patch& patch : manifest.patches) {
      w.begin_object();
      w.key("version");
      w.string(patch.version);
      w.key("files");
      write_files(w, patch.files);
      w.end_object();
    }
  }
  w.end_array();
  w.end_object();
  return std::move(w).text();
}

}  // namespace fileherd
