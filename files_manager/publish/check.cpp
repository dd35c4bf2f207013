// --check: a published version re-read record by record, and its patches applied.
#include "check.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "archive_read.hpp"
#include "chunks.hpp"
#include "names.hpp"
#include "platform/crc32.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/zip_archive.hpp"
#include "previous.hpp"
#include "signing.hpp"
#include "staging.hpp"

namespace fileherd::publish {
namespace fs = platform::fs;
using platform::text::debug;
namespace {

// Checks one published version and collects what is wrong with it instead of stopping at the first
// fault. check_release reads the version into a Checker, tests the signatures if a key is given,
// compares the published files with their records, and applies the patches whose own records hold
// to see whether the new files come out. An archive is tested from the outside in: the download's
// sums, the decoding of its entries, then the content of its one entry. Checker::fault logs and
// keeps each finding, and the kept list, chunk faults included, decides the result at the end.
constexpr std::string_view kLogTarget = "fileherd::publish";
constexpr std::size_t kBlock = 256 * 1024;

// Every entry of the archive decodes to its declared size and CRC.
std::optional<std::string> archive_fault(const std::filesystem::path& archive) {
  auto fd = fs::open_regular(archive, false);
  if (!fd) return fd.error().message();
  auto zip = platform::zip::Archive::read(std::move(*fd));
  if (!zip) return zip.error().message();
  auto block = std::make_unique<std::uint8_t[]>(kBlock);
  for (std::size_t i = 0; i < zip->entries().size(); ++i) {
    const auto& entry = zip->entries()[i];
    auto reader = zip->open_entry(i);
    if (!reader) return fmt::format("entry {}: {}", debug(entry.name), reader.error().message());
    // An empty entry ends the loop at once, so it has to declare kInitial as its CRC.
    std::uint32_t crc = platform::crc32::kInitial;
    for (;;) {
      auto got = (*reader)->read({block.get(), kBlock});
      if (!got) return fmt::format("entry {}: {}", debug(entry.name), got.error().message());
      if (*got == 0) break;
      crc = platform::crc32::update(crc, {block.get(), *got});
    }
    if (crc != entry.crc32) return fmt::format("entry {}: CRC mismatch", debug(entry.name));
  }
  return std::nullopt;
}

// The one entry's CRC, for an archive that unpacks into one file.
std::optional<std::uint32_t> only_entry_crc(const std::filesystem::path& archive) {
  auto fd = fs::open_regular(archive, false);
  if (!fd) return std::nullopt;
  auto zip = platform::zip::Archive::read(std::move(*fd));
  if (!zip || zip->entries().size() != 1) return std::nullopt;
  // Taken from the archive's own listing without decoding anything. record_fault calls this after
  // archive_fault, which has shown by then that the data matches this CRC.
  return zip->entries()[0].crc32;
}

// What is wrong with the file of `record` below `directory`, if anything.
std::optional<std::string> record_fault(const std::filesystem::path& directory,
                                        const GameFile& record) {
  const std::filesystem::path file = directory / without_leading_slashes(record.path);
  auto sum = sum_of(file);
  if (!sum)
    return fmt::format("{}: missing or unreadable: {}", record.path.view(), sum.error().message());
  // The sums must describe the bytes that are downloaded: for an uncompress record that is the
  // archive, so the compressed fields apply; otherwise it is the file itself. The CRC is required,
  // while size and SHA-256 are compared just when the record has them.
  const auto& size = record.uncompress ? record.compressed_size : record.uncompressed_size;
  const auto& crc = record.uncompress ? record.compressed_crc32 : record.uncompressed_crc32;
  if (!crc) return fmt::format("{}: the record has no CRC for its download", record.path.view());
  if (size && static_cast<std::uint64_t>(*size) != sum->size)
    return fmt::format("{}: {} bytes, the record says {}", record.path.view(), sum->size, *size);
  // Widening an unsigned CRC keeps it positive: 0xFFFFFFFF compares as 4294967295, not as -1.
  if (static_cast<std::int64_t>(sum->crc32) != *crc)
    return fmt::format("{}: CRC {}, the record says {}", record.path.view(), sum->crc32, *crc);
  const auto& sha = record.uncompress ? record.compressed_sha256 : record.uncompressed_sha256;
  if (sha && sum->sha256 != *sha)
    return fmt::format("{}: SHA-256 {}, the record says {}", record.path.view(), sum->sha256,
                       sha.hex());
  if (!record.uncompress) return std::nullopt;
  if (auto fault = archive_fault(file)) return fmt::format("{}: {}", record.path.view(), *fault);
  if (record.uncompressed_crc32) {
    auto entry_crc = only_entry_crc(file);
    if (!entry_crc || static_cast<std::int64_t>(*entry_crc) != *record.uncompressed_crc32)
      return fmt::format("{}: its one entry does not have the CRC {}", record.path.view(),
                         *record.uncompressed_crc32);
    // The entry's bytes themselves, hashed again: a CRC is four bytes anyone can match.
    if (record.uncompressed_sha256) {
      auto entry = read_only_entry(file);
      if (!entry || entry->content.sha256 != *record.uncompressed_sha256)
        return fmt::format("{}: its one entry does not have the SHA-256 {}", record.path.view(),
                           record.uncompressed_sha256.hex());
    }
  }
  return std::nullopt;
}

// The pointer leads into the version's own file list, so it holds while that version lives and the
// list is unchanged.
const GameFile* first_named(const PublishedVersion& version, const std::string& name) {
  auto found = version.first_by_name.find(name);
  return found == version.first_by_name.end() ? nullptr : &version.manifest.files[found->second];
}

// check_release fills this by position, so a member added or moved here must be added or moved
// there too. An empty work folder means that no patch is applied.
struct Checker {
  std::filesystem::path directory;  // SITE/V
  std::filesystem::path tool;
  std::filesystem::path work;
  PublishedVersion published;
  std::map<std::string, platform::Result<PublishedVersion, Failure>> older;  // read once each
  std::vector<std::string> faults;
  CheckSummary summary;
  platform::runtime::StopToken stop;

  void fault(std::string text) {
    LOG_ERROR(kLogTarget, "Fault: {}", text);
    faults.push_back(std::move(text));
  }
  std::optional<std::filesystem::path> content(const std::filesystem::path& base,
                                               const GameFile& record, std::string_view what);
  std::optional<std::filesystem::path> rebuilt(const PublishedVersion& old, const GameFile& record);
  void apply(const Patch& patch, const GameFile& record);
};

// Gives a path to the record's plain content: the published file itself, or a copy unpacked into
// the work folder. Copies are named after the count of tool runs, such as 3.old and 3.patch. That
// count stands still when apply() gives up early, so a name can come round again; the unlink
// clears the way for unpack_only_entry, which creates its output fresh.
std::optional<std::filesystem::path> Checker::content(const std::filesystem::path& base,
                                                      const GameFile& record,
                                                      std::string_view what) {
  const std::filesystem::path file = base / without_leading_slashes(record.path);
  if (!record.uncompress) return file;
  const std::filesystem::path out = work / fmt::format("{}.{}", summary.applied, what);
  (void)fs::unlink(out);
  if (!unpack_only_entry(file, out)) return std::nullopt;
  return out;
}

// A chunks-only version's file, which its folder does not hold, rebuilt from the store.
std::optional<std::filesystem::path> Checker::rebuilt(const PublishedVersion& old,
                                                      const GameFile& record) {
  // Shares the name content() would use for an old file; apply() calls one or the other for a
  // patch, not both.
  const std::filesystem::path out = work / fmt::format("{}.old", summary.applied);
  (void)fs::unlink(out);
  if (!rebuild_published(old, record.destination.view(), out)) return std::nullopt;
  return out;
}

// The folder of the version a patch record comes from: its path is "/patches/<folder>/...", and
// the patch set's own version has no commit suffix, so it may not name the folder.
std::string old_folder_of(const Patch& patch, const GameFile& record) {
  const std::string_view path = record.path.view();
  constexpr std::string_view kPrefix = "/patches/";
  if (!path.starts_with(kPrefix)) return patch.version;
  const std::string_view rest = path.substr(kPrefix.size());
  const std::size_t slash = rest.find('/');
  // "/patches/1.4.0-ab12/game.zip" gives "1.4.0-ab12", while "/patches/game.zip" and
  // "/patches//game.zip" name no folder and fall back to the patch set's version.
  if (slash == std::string_view::npos || slash == 0) return patch.version;
  return std::string(rest.substr(0, slash));
}

// Applies the patch as fileherd would pair it: to the old version's file at the path the patch
// names (at the same destination), giving the new version's file there; else to the old
// version's file of the same name, giving the new version's file of that name.
void Checker::apply(const Patch& patch, const GameFile& record) {
  const std::string name = records::get_file_name_without_extension(record.path, 2);
  const std::string_view path = records::patch_pairing_path(record.path);
  const auto by_path =
      path.empty() ? published.first_by_path.end() : published.first_by_path.find(path);
  const bool paired_by_path = by_path != published.first_by_path.end();
  const GameFile* full =
      paired_by_path ? &published.manifest.files[by_path->second] : first_named(published, name);
  // Without the new file's CRC there would be nothing to compare the tool's output with, so such a
  // record counts as unpaired.
  if (!full || !full->uncompressed_crc32)
    return fault(fmt::format("{}: no file of this version pairs with it", record.path.view()));
  const std::string folder = old_folder_of(patch, record);
  auto it = older.find(folder);
  // A version that cannot be read is kept too, as a failure: it is not read again, but each patch
  // that gets this far and needs it reports a fault.
  if (it == older.end())
    it = older.emplace(folder, read_published(directory.parent_path(), folder)).first;
  const auto& old = it->second;
  if (!old) return fault(fmt::format("{}: {}", record.path.view(), old.error().error.message()));
  const GameFile* previous = nullptr;
  // The old file is looked up the same way as the new one. Once the path has paired, a destination
  // missing from the old version is a fault, with no second try by name.
  if (paired_by_path) {
    auto found = old->full_by_destination.find(std::string(full->destination));
    if (found != old->full_by_destination.end()) previous = &old->manifest.files[found->second];
  } else {
    previous = first_named(*old, name);
  }
  if (!previous)
    return fault(
        fmt::format("{}: version {} has no file it pairs with", record.path.view(), folder));
  auto old_file =
      old->chunks_only() ? rebuilt(*old, *previous) : content(old->directory, *previous, "old");
  auto patch_file = content(directory, record, "patch");
  if (!old_file || !patch_file)
    return fault(fmt::format("{}: its inputs cannot be unpacked", record.path.view()));
  const std::filesystem::path out = work / fmt::format("{}.out", summary.applied);
  auto ran = platform::process::run(
      tool, {old_file->string(), patch_file->string(), out.string(), "-f"}, stop);
  // Counted whether or not the tool succeeded, and after the last use of the number in a file
  // name, so the work files of one patch share it and the next patch gets new names.
  ++summary.applied;
  if (!ran || !ran->success())
    return fault(fmt::format(
        "{}: the patch tool failed: {}", record.path.view(),
        ran ? platform::text::to_valid_utf8(ran->standard_error) : ran.error().message()));
  // A successful exit alone does not pass: the output has to match the new file's CRC, and its
  // SHA-256 where the record gives one.
  auto sum = sum_of(out);
  if (!sum || static_cast<std::int64_t>(sum->crc32) != *full->uncompressed_crc32 ||
      (full->uncompressed_sha256 && sum->sha256 != *full->uncompressed_sha256))
    return fault(fmt::format("{}: the patched file is not {}", record.path.view(),
                             full->destination.view()));
}

}  // namespace

namespace {

// The faults of a signed release that fileherd --trustedPublicKey would refuse: a document
// whose signature does not hold for the version folder it is in, or whose own version is not
// that folder's without its commit suffix, a record without the SHA-256 of its download.
void check_signed(Checker& checker, const platform::minisign::PublicKey& key) {
  // Signatures are held against the folder's name, so the directory must come without a trailing
  // slash, which check_release sees to.
  const std::string folder = checker.directory.filename().string();
  for (std::string_view name : {kPatchedManifest, kPlainManifest}) {
    const std::filesystem::path document = checker.directory / name;
    if (!fs::lstat(document)) continue;  // a missing Manifest.json is a fault of its own
    if (auto fault = signature_fault(document, key, folder)) checker.fault(*fault);
  }
  const std::string expected = records::signed_version_of(folder).document_version;
  if (checker.published.manifest.version != expected)
    checker.fault(fmt::format("{}: the document's version is {}; in the folder {} it must be {}",
                              kPatchedManifest, debug(checker.published.manifest.version),
                              debug(folder), debug(expected)));
  auto require = [&checker](const GameFile& record) {
    if (!records::carries_sha256(record))
      checker.fault(fmt::format("{}: no SHA-256 for what fileherd downloads", record.path.view()));
  };
  // Delete records are left out because they bring no download; in the patch sets just the Patch
  // records are looked at.
  for (const GameFile& record : checker.published.manifest.files)
    if (record.action != Action::Delete) require(record);
  for (const Patch& patch : checker.published.manifest.patches)
    for (const GameFile& record : patch.files)
      if (record.action == Action::Patch) require(record);
}

}  // namespace

Step<CheckSummary> check_release(const std::filesystem::path& version_directory,
                                 const std::filesystem::path& patch_tool,
                                 platform::runtime::StopToken stop,
                                 const std::optional<platform::minisign::PublicKey>& trusted) {
  std::filesystem::path directory = version_directory;
  // "SITE/1.4.0/" has an empty last component. Its parent is "SITE/1.4.0", from which filename()
  // gives the version and parent_path() the site.
  if (!directory.has_filename()) directory = directory.parent_path();
  auto published = read_published(directory.parent_path(), directory.filename().string());
  // The one early return: without a readable version there is nothing to compare. From here on
  // faults are collected instead.
  if (!published) return fail(Code::CheckUnreadable, std::move(published).error().error);
  Checker checker{directory, patch_tool, {}, std::move(*published), {}, {}, {}, stop};
  if (!fs::stat(directory / kPlainManifest))
    checker.fault(fmt::format("{} is missing", kPlainManifest));
  if (trusted) check_signed(checker, *trusted);
  // Whether the documents are signed, said either way: a release meant to be signed that is not
  // is found here before players are.
  for (std::string_view name : {kPatchedManifest, kPlainManifest}) {
    const std::filesystem::path document = directory / name;
    if (!fs::lstat(document)) continue;
    const std::string state = signature_state(document);
    const bool is_signed = state.starts_with("signed");
    // "Verified" is logged when no fault so far starts with this document's name, so the loop must
    // come after check_signed. The fault for a wrong document version starts that way too and
    // withholds the word.
    LOG_INFO(kLogTarget, "{}: {}{}", name, state,
             !is_signed ? ""
             : !trusted ? " (not verified: give --trustedPublicKey KEY to check it)"
             : std::none_of(checker.faults.begin(), checker.faults.end(),
                            [&](const std::string& fault) { return fault.starts_with(name); })
                 ? " and verified with the trusted key"
                 : "");
  }
  std::string templ = (std::filesystem::temp_directory_path() / "fileherd-check.XXXXXX").string();
  // mkdtemp overwrites the X's in templ, so work takes its value after the call. Without a patch
  // tool or a temporary folder, work stays empty: patch records are still compared with their
  // files, but no patch is applied.
  if (!patch_tool.empty() && ::mkdtemp(templ.data()) != nullptr) checker.work = templ;
  const auto& store = checker.published.manifest.chunks;
  for (const GameFile& record : checker.published.manifest.files) {
    if (record.action == Action::Delete) continue;
    ++checker.summary.files;
    // A chunks-only endpoint has no file at such a record's path: its form is checked here, its
    // chunks below.
    if (store && store->only && has_chunk_entry(record)) {
      if (auto fault = chunks_only_fault(record)) checker.fault(*fault);
      continue;
    }
    if (auto fault = record_fault(directory, record)) checker.fault(*fault);
  }
  if (store && store->only && !checker.published.manifest.patches.empty())
    checker.fault(fmt::format("{}: a chunks-only version has patch sets ({} of them)",
                              kPatchedManifest, checker.published.manifest.patches.size()));
  for (const Patch& patch : checker.published.manifest.patches) {
    for (const GameFile& record : patch.files) {
      if (record.action != Action::Patch) continue;
      ++checker.summary.patches;
      // A patch file that does not match its record is reported once and not applied, since a
      // failure of the tool would then say nothing new.
      if (auto fault = record_fault(directory, record)) {
        checker.fault(*fault);
      } else if (!checker.work.empty()) {
        checker.apply(patch, record);
      }
    }
  }
  const ChunkCheck chunks = check_chunks(directory, checker.published.manifest, trusted, stop);
  for (const std::string& fault : chunks.faults) checker.fault(fault);
  // No return lies between the creation of this folder and here; an early one would leave the
  // unpacked files behind.
  if (!checker.work.empty()) remove_tree(checker.work);
  if (checker.faults.empty() && store)
    LOG_INFO(kLogTarget, "{}: its chunk index is sound: {} files and {} chunk references checked",
             debug(directory), chunks.files, chunks.chunks);
  if (checker.faults.empty()) {
    LOG_INFO(kLogTarget, "{} is sound: {} files and {} patches checked, {} patches applied",
             debug(directory), checker.summary.files, checker.summary.patches,
             checker.summary.applied);
    return checker.summary;
  }
  // The list is not empty here, so back() is valid. Wrapping runs from the last fault to the
  // first: with faults A, B and C, the chain from the outside in is the count, A, B, C.
  Error error(checker.faults.back());
  for (auto it = checker.faults.rbegin() + 1; it != checker.faults.rend(); ++it)
    error = Error::with_context(*it, std::move(error));
  return fail(Code::CheckFailed,
              Error::with_context(
                  fmt::format("{} has {} fault(s)", debug(directory), checker.faults.size()),
                  std::move(error)));
}

}  // namespace fileherd::publish
