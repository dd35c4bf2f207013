// The indented JSON form of a remote manifest document, as the endpoint serves it.
#pragma once

#include <string>

#include "manifest.hpp"

namespace fileherd {

// The document of `manifest`: "version", "platform", "files" and "patches", in that order, each
// record with all its keys. Without `with_patches` the "patches" list is written empty (the form
// of "Manifest.json", the document for clients that take no patches). Reads back with
// RemoteManifest::from_json to the same records.
std::string remote_manifest_to_json(const RemoteManifest& manifest, bool with_patches = true);

}  // namespace fileherd
