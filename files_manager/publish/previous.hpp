// Versions already published in the output folder: their manifest, and the content hashes that
// let a new release reuse their files.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "failure.hpp"
#include "records/chunk_index.hpp"
#include "records/manifest.hpp"

namespace fileherd::publish {

using records::Action;
using records::GameFile;
using records::Patch;
using records::RemoteManifest;

// The file beside the manifests that keeps the SHA-256 of every published file's content, by
// destination. fileherd never reads it; the next release does.
inline constexpr std::string_view kIndexName = ".publish-index.json";
inline constexpr std::string_view kPatchedManifest = "Manifest.hdiffpatch.json";
inline constexpr std::string_view kPlainManifest = "Manifest.json";

struct PublishedVersion {
  std::string version;
  std::filesystem::path directory;            // SITE/<version>
  RemoteManifest manifest;                    // its Manifest.hdiffpatch.json
  std::map<std::string, std::string> hashes;  // destination → SHA-256; empty without an index
  // Lookups into manifest.files, made by index_records: the first record of each pairing name
  // and of each path a patch may name (as fileherd's planner finds them), and the full record of
  // each destination.
  std::map<std::string, std::size_t> first_by_name;
  std::map<std::string, std::size_t, std::less<>> first_by_path;
  std::map<std::string, std::size_t> full_by_destination;
  // A chunks-only version keeps its files in the store alone: its chunk index, by which they are
  // rebuilt (for the diff tool, for --check); null for any other version, or when the index
  // cannot be read, which `index_problem` then says.
  std::shared_ptr<const records::ChunkIndex> chunks_only_index;
  std::string index_problem;

  bool chunks_only() const { return manifest.chunks && manifest.chunks->only; }
};

// Fills the lookups of `published` from its manifest.
void index_records(PublishedVersion& published);

// Reads SITE/<version>. Fails with PreviousVersion when it is not published there (or its
// document cannot be read). A missing or unreadable index only means nothing is reused.
Step<PublishedVersion> read_published(const std::filesystem::path& site,
                                      const std::string& version);

// The index document of `hashes`.
std::string index_to_json(const std::map<std::string, std::string>& hashes);

}  // namespace fileherd::publish
