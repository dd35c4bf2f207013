// The versions already published: their manifests and reusable files.
#include "previous.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include "chunks.hpp"
#include "names.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "records/game_file.hpp"

namespace fileherd::publish {
namespace fs = platform::fs;
namespace {

// The largest document read whole, as fileherd bounds it.
constexpr std::uint64_t kDocumentLimit = std::uint64_t{512} << 20;

// The two callers treat a failure differently: read_index turns it into an empty map,
// read_published into a PreviousVersion failure.
platform::Result<std::string, Error> read_document(const std::filesystem::path& path) {
  auto fd = fs::open_regular(path, true);
  if (!fd) return std::move(fd).error();
  // Checked before the read, so an oversized document is refused without being loaded. The bound
  // is inclusive: 536870912 bytes pass, one more fails.
  auto st = fs::stat(path);
  if (st && static_cast<std::uint64_t>(st->st_size) > kDocumentLimit)
    return Error("The document is larger than 512 MiB");
  return fs::read_to_end(fd->get());
}

// Expects one flat object of string values, as index_to_json writes it. Malformed text at any
// point drops the entries already read too, so the caller gets the whole index or an empty map.
std::map<std::string, std::string> read_index(const std::filesystem::path& path) {
  std::map<std::string, std::string> hashes;
  auto text = read_document(path);
  if (!text) return hashes;
  platform::json::Reader r(*text);
  if (r.peek() != '{' || !r.begin_object()) return {};
  while (auto key = r.next_key()) {
    std::string destination(*key);
    if (!r.colon()) return {};
    std::string hash = r.read_string();
    if (r.failed()) return {};
    // emplace keeps the first hash when a destination is repeated.
    hashes.emplace(std::move(destination), std::move(hash));
  }
  if (!r.end_object() || !r.finish()) return {};
  return hashes;
}

}  // namespace

Step<PublishedVersion> read_published(const std::filesystem::path& site,
                                      const std::string& version) {
  PublishedVersion published;
  published.version = version;
  published.directory = site / version;
  const std::filesystem::path document = published.directory / kPatchedManifest;
  auto text = read_document(document);
  if (!text)
    return fail(Code::PreviousVersion,
                std::move(text).error().context(
                    fmt::format("Version {} is not published in {}: cannot read {}", version,
                                platform::text::debug(site), platform::text::debug(document))));
  auto manifest = RemoteManifest::from_json(*text);
  if (!manifest)
    return fail(Code::PreviousVersion, std::move(manifest).error().context(fmt::format(
                                           "Failed to parse {}", platform::text::debug(document))));
  published.manifest = std::move(*manifest);
  published.hashes = read_index(published.directory / kIndexName);
  // Needs the manifest in place: the lookups hold positions in manifest.files, so reordering or
  // removing records afterwards would leave them pointing at the wrong ones.
  index_records(published);
  if (published.chunks_only()) {
    // chunks_only() has just established that manifest.chunks is set, so it can be dereferenced. A
    // failure here does not fail the version; its text is kept in index_problem.
    auto index = read_chunk_index(site, version, *published.manifest.chunks);
    if (index)
      published.chunks_only_index = std::make_shared<const records::ChunkIndex>(std::move(*index));
    else
      published.index_problem = index.error().long_form();
  }
  return published;
}

void index_records(PublishedVersion& published) {
  const auto& files = published.manifest.files;
  // A path a patch names is a record's whole path before another's path less its extension, as
  // the planner looks them up.
  for (std::size_t i = 0; i < files.size(); ++i)
    published.first_by_path.emplace(without_leading_slashes(files[i].path), i);
  // A second pass, because emplace never replaces a key. With "/data.zip" at 0 and "/data" at 1,
  // "data" already maps to 1, and the shortened path of record 0 cannot take it.
  for (std::size_t i = 0; i < files.size(); ++i)
    published.first_by_path.emplace(records::pairing_path(files[i].path), i);
  for (std::size_t i = 0; i < files.size(); ++i) {
    published.first_by_name.emplace(records::get_file_name_without_extension(files[i].path, 1), i);
    // Deletions and records with a target stay out of this lookup, though the name lookup above
    // takes them.
    if (files[i].action != Action::Delete && !files[i].target)
      published.full_by_destination.emplace(std::string(files[i].destination), i);
  }
}

// The map iterates in key order, so equal hashes give the same text whatever order they were added
// in.
std::string index_to_json(const std::map<std::string, std::string>& hashes) {
  platform::json::Writer w;
  w.begin_object();
  for (const auto& [destination, hash] : hashes) {
    w.key(destination);
    w.string(hash);
  }
  w.end_object();
  return std::move(w).text();
}

}  // namespace fileherd::publish
