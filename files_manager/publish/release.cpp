// publish_release: the whole publishing run, from scan to the rename that makes it public.
#include "release.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "archive_read.hpp"
#include "chunks.hpp"
#include "diffs.hpp"
#include "names.hpp"
#include "patches.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/parallel.hpp"
#include "platform/text.hpp"
#include "previous.hpp"
#include "produce.hpp"
#include "scan.hpp"
#include "signing.hpp"
#include "staging.hpp"

namespace fileherd::publish {
namespace fs = platform::fs;
namespace minisign = platform::minisign;
using platform::text::debug;
namespace {

constexpr std::string_view kLogTarget = "fileherd::publish";
constexpr std::string_view kWorkFolder = ".work";
constexpr auto kProgressPeriod = std::chrono::milliseconds(500);

Failure interrupted() { return fail(Code::Interrupted, Error("Stopped")); }

// Runs `task(i)` for i in [0, count), at most `limit` at once; the values in index order, or
// the first failure (no task starts after it, and the running ones are awaited).
template <class T, class Task>
Step<std::vector<T>> run_all(std::size_t count, std::size_t limit, Task task,
                             platform::runtime::StopToken stop) {
  std::vector<std::optional<T>> values(count);
  auto ran = platform::parallel::for_each_index<Failure>(
      count, limit,
      [&task, &values](std::size_t i) -> Status<Failure> {
        Step<T> step = task(i);
        if (!step) return std::move(step).error();
        values[i] = std::move(step).value();
        return platform::Ok{};
      },
      stop, [](std::string message) { return fail(Code::Write, Error(std::move(message))); },
      [] { return interrupted(); });
  if (!ran) return std::move(ran).error();
  std::vector<T> out;
  out.reserve(count);
  for (auto& value : values) out.push_back(std::move(*value));
  return out;
}

Failure bad_build(std::string message) {
  return fail(Code::BuildDirectory, Error(std::move(message)));
}

// A version is a folder name of the endpoint and a path component of every address; the chunk
// store's folder is no version.
platform::Status<Failure> check_version_name(std::string_view option, const std::string& version) {
  if (version.empty() || version.find('/') != std::string::npos || name_problem(version) ||
      version == records::kChunkStoreFolder)
    return fail(Code::ParsingArguments,
                Error::with_context(fmt::format("Failed to validate {}", option),
                                    Error(fmt::format("Invalid {}: {}", option, debug(version)))));
  return platform::Ok{};
}

std::filesystem::path absolute_of(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  return ec ? path : canonical;
}

bool is_inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

platform::Status<Failure> check_folders(const ReleaseOptions& options) {
  auto st = fs::stat(options.build_directory);
  if (!st || !S_ISDIR(st->st_mode))
    return bad_build(
        fmt::format("The build folder {} is not a folder", debug(options.build_directory)));
  const auto build = absolute_of(options.build_directory);
  const auto site = absolute_of(options.output_directory);
  if (is_inside(site, build))
    return bad_build(fmt::format("The output folder {} is inside the build folder {}",
                                 debug(options.output_directory), debug(options.build_directory)));
  if (is_inside(build, site / options.game_version))
    return bad_build(fmt::format("The build folder {} is inside the version's output folder",
                                 debug(options.build_directory)));
  return platform::Ok{};
}

// fileherd downloads a record into its temporary folder under the last folder of its path and
// its name ("/mods/config/a.ini.zip" to "config/a.ini.zip", a patch from 1.0 of a top-level file
// to "1.0/<name>.diff.zip"): a top-level file named like the folder of another download would
// want that folder's place as a file, and every install would fail. Names are folded as a
// case-insensitive disk folds them.
void meet_in_temporary_folder(const BuildTree& tree, const std::vector<std::string>& previous,
                              std::vector<std::string>& problems) {
  std::map<std::string, std::string>
      folders;  // folded folder name → the file whose download uses it
  auto parent_name = [](std::string_view relative) {
    const std::size_t slash = relative.rfind('/');
    if (slash == std::string_view::npos) return std::string_view();
    const std::size_t before = relative.rfind('/', slash - 1);
    return relative.substr(before == std::string_view::npos ? 0 : before + 1,
                           slash - (before == std::string_view::npos ? 0 : before + 1));
  };
  for (const SourceFile& file : tree.files)
    if (auto folder = parent_name(file.relative); !folder.empty())
      folders.emplace(folded(folder), file.relative);
  for (const Bundle& bundle : tree.bundles) {
    const std::string path(without_leading_slashes(bundle_paths_of(bundle.relative).first));
    if (auto folder = parent_name(path); !folder.empty())
      folders.emplace(folded(folder), bundle.relative);
  }
  for (const std::string& version : previous) folders.emplace(folded(version), "patches");
  auto check = [&](const std::string& name, const std::string& owner) {
    auto it = folders.find(folded(name));
    if (it != folders.end())
      problems.push_back(fmt::format(
          "{} and {} would meet in fileherd's temporary folder: {} is a folder there", owner,
          it->second == "patches" ? "the patches from version " + name : it->second, name));
  };
  for (const SourceFile& file : tree.files) {
    if (file.relative.find('/') != std::string::npos) continue;
    check(file.relative, file.relative);
    check(file.relative + ".zip", file.relative);
  }
  for (const Bundle& bundle : tree.bundles) {
    const std::string path(without_leading_slashes(bundle_paths_of(bundle.relative).first));
    if (path.find('/') == std::string::npos) check(path, bundle.relative);
  }
}

// The endpoint names each file and bundle may take, folded as a case-insensitive disk would:
// two that meet would overwrite each other in SITE/<version> or on a player's disk; nor may they
// meet in fileherd's temporary folder.
platform::Status<Failure> check_endpoint_names(const BuildTree& tree,
                                               const std::vector<std::string>& previous) {
  std::map<std::string, std::string> claims;
  std::vector<std::string> problems;
  auto claim = [&](const std::string& path, const std::string& owner) {
    auto [it, fresh] = claims.emplace(folded(path), owner);
    if (!fresh && it->second != owner)
      problems.push_back(
          fmt::format("{} and {} would both be published as {}", it->second, owner, path));
  };
  for (const SourceFile& file : tree.files) {
    claim(plain_path_of(file.relative), file.relative);
    claim(archive_path_of(file.relative), file.relative);
  }
  for (const Bundle& bundle : tree.bundles) {
    auto [path, destination] = bundle_paths_of(bundle.relative);
    claim(path, bundle.relative);
    claim(destination, bundle.relative);
  }
  meet_in_temporary_folder(tree, previous, problems);
  if (problems.empty()) return platform::Ok{};
  Error error(problems.back());
  for (auto it = problems.rbegin() + 1; it != problems.rend(); ++it)
    error = Error::with_context(*it, std::move(error));
  return fail(
      Code::BuildDirectory,
      Error::with_context("The build folder cannot be published: names meet", std::move(error)));
}

// The earlier version's record and hash of a file, when it was published in the form this
// release would give it.
// `sha256`: the file's content hash, known from cutting it into chunks, so that the version that
// has the same content is found whichever order the previous versions were given in.
std::optional<Reusable> reusable_for(const SourceFile& file,
                                     const std::vector<PublishedVersion>& previous,
                                     std::string_view sha256) {
  const std::string destination = "/" + file.relative;
  for (const PublishedVersion& old : previous) {
    // A chunks-only version keeps no file to take over.
    if (old.manifest.chunks && old.manifest.chunks->only) continue;
    auto hash = old.hashes.find(destination);
    auto found = old.full_by_destination.find(destination);
    if (hash == old.hashes.end() || found == old.full_by_destination.end()) continue;
    if (hash->second != sha256) continue;
    const GameFile& record = old.manifest.files[found->second];
    if (!record.uncompressed_crc32) continue;
    if (record.path != plain_path_of(file.relative) &&
        record.path != archive_path_of(file.relative))
      continue;
    // The earlier file must install with this one's mode: a record that says its mode says it;
    // an older one's archive gives its entry's mode (read from its directory; the entry's data
    // is proven once placed), and a plain file installs without execute bits.
    std::filesystem::path published = old.directory / record.path.view().substr(1);
    if (record.mode) {
      if (*record.mode != installed_mode(file.seen)) continue;
    } else if (record.uncompress) {
      const auto mode = only_entry_mode(published);
      if (!mode || (*mode & 0777) != installed_mode(file.seen)) continue;
    } else if (file.seen.executable) {
      continue;
    }
    return Reusable{record, hash->second, std::move(published)};
  }
  return std::nullopt;
}

// Files of earlier versions that this one no longer has, below "PackFiles": fileherd deletes
// what its manifest does not name there, and a record with action "delete" says so.
std::vector<GameFile> deletions(const std::vector<GameFile>& files,
                                const std::vector<PublishedVersion>& previous) {
  std::set<std::string> present;
  for (const GameFile& file : files) present.insert(std::string(file.destination));
  std::map<std::string, GameFile> gone;
  for (const PublishedVersion& old : previous) {
    for (const GameFile& record : old.manifest.files) {
      const std::string destination(record.destination);
      if (record.action == Action::Delete || present.count(destination)) continue;
      if (without_leading_slashes(destination).rfind("PackFiles", 0) != 0) continue;
      GameFile deleted;
      deleted.action = Action::Delete;
      deleted.path = record.path;
      deleted.destination = record.destination;
      deleted.uncompress = record.uncompress;
      gone.emplace(destination, std::move(deleted));
    }
  }
  std::vector<GameFile> out;
  for (auto& [destination, record] : gone) out.push_back(std::move(record));
  return out;
}

platform::Status<Failure> write_document(const std::filesystem::path& path, std::string_view text) {
  auto fd = fs::create_fresh(path, 0644);
  if (fd) {
    auto written = fs::write_all(fd->get(), text);
    if (written) written = fd->close();
    if (written) return platform::Ok{};
    fd = std::move(written).error();
  }
  return write_failure(path, std::move(fd).error());
}

// Names and paths that more than one file or bundle of the version has or may have, whichever
// form (archive or plain) each file takes: known from the scan, so a file's patch can be made as
// soon as the file itself is published, while others are still being compressed.
Ambiguous ambiguous_names(const BuildTree& tree) {
  std::vector<std::vector<std::string>> forms;
  for (const SourceFile& file : tree.files)
    forms.push_back({archive_path_of(file.relative), plain_path_of(file.relative)});
  for (const Bundle& bundle : tree.bundles)
    forms.push_back({bundle_paths_of(bundle.relative).first});
  return ambiguous_of(forms);
}

// One file or bundle as published, with its patches from the previous versions and the reasons
// of those it changed against and got none from.
struct Made {
  Produced produced;
  std::vector<std::pair<std::size_t, GameFile>> patches;  // index into the previous versions
  std::vector<NoPatch> skipped;
};

bool bundle_changed(const GameFile& record, const PublishedVersion& old);
void skip(Made& made, const PublishedVersion& old, NoPatch reason);
bool changed_since(const SourceFile& file, const PublishedVersion& old, const std::string& sha256);
bool published_before(const SourceFile& file, const std::vector<PublishedVersion>& previous);
// Files from this size on are cut into chunks beside their zipping when nothing is reused or
// diffed for them: below it a second worker costs more than it saves.
constexpr std::uint64_t kCutBesideFrom = std::uint64_t{4} << 20;

// How far the work on the files is: written by the workers, read by the progress reporter.
struct Progress {
  std::uint64_t files_total = 0;
  std::uint64_t bytes_total = 0;  // of the build's files, bundles' files included
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  ReadCounters read;
  std::atomic<std::uint64_t> files_done{0};
  std::atomic<std::uint64_t> files_diffed{0};  // diff tool runs
  std::atomic<std::uint64_t> bytes_diffed{0};  // of the new files they were given
};

// One file's patch from one previous version on its way: queued on the diff runner as soon as the
// pair is known (the file's content hash differs from the earlier one's), the tool run while the
// file is still being zipped, and named once the file is published and its plan known.
struct PendingPatch {
  std::size_t file = 0;     // index into the files
  std::size_t version = 0;  // index into the previous versions
  std::mutex mutex;
  std::condition_variable decided;
  // Set once by the file's lane: the plan, or none when the file gets no patch after all.
  std::optional<std::optional<PatchPlan>> plan;  // guarded by mutex
  // Written by the job; read after the runner has finished.
  std::optional<Step<MadePatch>> result;

  void decide(std::optional<PatchPlan> chosen) {
    {
      std::lock_guard lock(mutex);
      if (plan) return;
      plan = std::move(chosen);
    }
    decided.notify_all();
  }
  std::optional<PatchPlan> wait_for_plan() {
    std::unique_lock lock(mutex);
    decided.wait(lock, [this] { return plan.has_value(); });
    return *plan;
  }
};

// The patches of a release, as the file lanes queue them.
struct PendingPatches {
  std::mutex mutex;
  std::vector<std::shared_ptr<PendingPatch>> all;  // guarded by mutex
};

struct Work {
  const ReleaseOptions& options;
  const BuildTree& tree;
  const std::vector<PublishedVersion>& previous;
  const Staging& staging;
  const ChunkStore& chunks;
  // The chunk index's entry of each file, by the file's index (each task writes its own).
  std::vector<records::ChunkedFile>* chunked_files;
  Ambiguous ambiguous;
  std::filesystem::path diff_tool;
  std::filesystem::path patch_tool;  // empty: patches are published unchecked
  std::filesystem::path work;        // unpacked inputs of the diff tool
  platform::runtime::StopToken stop;
  Progress* progress;
  DiffRunner* diffs = nullptr;        // none without previous versions
  PendingPatches* pending = nullptr;  // what the file lanes queued on `diffs`

  Step<Made> make(std::size_t i) const;
  Step<Made> make_one(std::size_t i) const;
  Step<Made> make_new(std::size_t i, const ProduceOptions& produce) const;
  std::shared_ptr<PendingPatch> queue_patch(std::size_t file, std::size_t version,
                                            std::optional<PatchPlan> plan) const;
  void run_patch(PendingPatch& patch) const;
  Step<Made> chunks_only_made(std::size_t i, CutFile cut) const;
};

// A file of a chunks-only release: its chunks are all it stores, and its record says so. The
// bytes were read once, so the record and the chunks agree; a size other than the scan's is a
// file still being written.
Step<Made> Work::chunks_only_made(std::size_t i, CutFile cut) const {
  const SourceFile& file = tree.files[i];
  if (cut.entry.size != file.seen.size) return changed_while_read(file.relative);
  progress->read.read.fetch_add(cut.entry.size, std::memory_order_relaxed);
  Made made{Produced{chunks_only_record(cut, installed_mode(file.seen)),
                     platform::sha256::to_hex(cut.entry.sha256), false},
            {},
            {}};
  (*chunked_files)[i] = std::move(cut.entry);
  return made;
}

Step<Made> Work::make(std::size_t i) const {
  auto made = make_one(i);
  progress->files_done.fetch_add(1, std::memory_order_relaxed);
  return made;
}

Step<Made> Work::make_one(std::size_t i) const {
  if (stop.stop_requested()) return interrupted();
  const ProduceOptions produce{.force_zip64 = options.force_zip64,
                               .counters = &progress->read,
                               .stop = stop,
                               .link_reused = options.reuse == ReuseMode::Link};
  if (i >= tree.files.size()) {
    auto bundle = produce_bundle(options.build_directory, tree.bundles[i - tree.files.size()],
                                 staging.path(), produce);
    if (!bundle) return std::move(bundle).error();
    Made made{std::move(*bundle), {}, {}};
    // A chunks-only release makes no patch for anything: a bundle is no exception there.
    for (const PublishedVersion& old : previous)
      if (!options.chunks_only && bundle_changed(made.produced.record, old))
        skip(made, old, NoPatch::Bundle);
    return made;
  }
  const SourceFile& file = tree.files[i];
  // A chunks-only release zips nothing to cut beside.
  if (!options.chunks_only && file.seen.size >= kCutBesideFrom && !published_before(file, previous))
    return make_new(i, produce);
  auto chunked = chunks.add(options.build_directory / file.relative, "/" + file.relative, stop);
  if (!chunked) return std::move(chunked).error();
  if (options.chunks_only) return chunks_only_made(i, std::move(*chunked));
  const std::string sha256 = platform::sha256::to_hex(chunked->entry.sha256);
  // The diffs of the pairs known already run while the file is zipped; every one of them is
  // told its plan (or none) before this returns, whichever way it returns.
  std::vector<std::shared_ptr<PendingPatch>> early(previous.size());
  struct Undecided {
    std::vector<std::shared_ptr<PendingPatch>>& early;
    ~Undecided() {
      for (auto& patch : early)
        if (patch) patch->decide(std::nullopt);
    }
  } undecided{early};
  for (std::size_t v = 0; v < previous.size(); ++v)
    if (diffs && changed_since(file, previous[v], sha256)) early[v] = queue_patch(i, v, {});
  auto reuse = reusable_for(file, previous, sha256);
  auto produced = produce_file(options.build_directory, file, staging.path(),
                               reuse ? &*reuse : nullptr, produce);
  if (!produced) return std::move(produced).error();
  if (produced->sha256 != sha256) return changed_while_read(file.relative);
  Made made{std::move(*produced), {}, {}};
  (*chunked_files)[i] = std::move(chunked->entry);
  // The patches themselves are made by the diff runner; the lane goes on with the next file.
  for (std::size_t v = 0; v < previous.size(); ++v) {
    auto decision =
        decide_patch(made.produced.record, previous[v], ambiguous, file.seen.executable);
    if (decision.skipped) skip(made, previous[v], *decision.skipped);
    if (early[v])
      early[v]->decide(std::move(decision.plan));
    else if (decision.plan)
      queue_patch(i, v, std::move(decision.plan));
  }
  return made;
}

// A file that no previous version has at its place can be neither reused nor diffed, so its
// content hash is not needed before it is published: its chunks are cut on another worker while
// it is zipped, and the two passes over it take the time of the longer one.
Step<Made> Work::make_new(std::size_t i, const ProduceOptions& produce) const {
  const SourceFile& file = tree.files[i];
  std::optional<Step<CutFile>> chunked;
  auto cutter = platform::runtime::spawn([&](platform::runtime::StopToken) {
    chunked.emplace(chunks.add(options.build_directory / file.relative, "/" + file.relative, stop));
  });
  auto produced = produce_file(options.build_directory, file, staging.path(), nullptr, produce);
  if (auto failed = cutter.join())
    return fail(Code::Write, Error(fmt::format("Join error: {}", failed->message)));
  if (!chunked) return fail(Code::Write, Error("Join error"));
  if (!*chunked) return std::move(*chunked).error();
  if (!produced) return std::move(produced).error();
  if (produced->sha256 != platform::sha256::to_hex((*chunked)->entry.sha256))
    return changed_while_read(file.relative);
  (*chunked_files)[i] = std::move((*chunked)->entry);
  return Made{std::move(*produced), {}, {}};
}

bool published_before(const SourceFile& file, const std::vector<PublishedVersion>& previous) {
  const std::string destination = "/" + file.relative;
  for (const PublishedVersion& old : previous)
    if (old.full_by_destination.count(destination) != 0) return true;
  return false;
}

// Whether `file`, whose content hash is `sha256`, is known to differ from the file `old` published
// at its place: the pair whose diff can start before the file is published.
bool changed_since(const SourceFile& file, const PublishedVersion& old, const std::string& sha256) {
  const std::string destination = "/" + file.relative;
  auto found = old.full_by_destination.find(destination);
  if (found == old.full_by_destination.end()) return false;
  const GameFile& earlier = old.manifest.files[found->second];
  if (!earlier.uncompressed_crc32) return false;
  auto hash = old.hashes.find(destination);
  if (hash != old.hashes.end()) return hash->second != sha256;
  return earlier.uncompressed_size &&
         static_cast<std::uint64_t>(*earlier.uncompressed_size) != file.seen.size;
}

std::shared_ptr<PendingPatch> Work::queue_patch(std::size_t file, std::size_t version,
                                                std::optional<PatchPlan> plan) const {
  auto patch = std::make_shared<PendingPatch>();
  patch->file = file;
  patch->version = version;
  if (plan) patch->decide(std::move(plan));
  {
    std::lock_guard lock(pending->mutex);
    pending->all.push_back(patch);
  }
  const PublishedVersion& old = previous[version];
  const GameFile& earlier =
      old.manifest.files[old.full_by_destination.at("/" + tree.files[file].relative)];
  const std::uint64_t memory = diff_memory_estimate(
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, earlier.uncompressed_size.value_or(0))),
      tree.files[file].seen.size);
  diffs->submit(memory, [this, patch] { run_patch(*patch); });
  return patch;
}

// The diff of the build's file itself against the earlier content (the published archive is
// the same bytes, checked by its hash), then, once the lane has published the file, the patch.
void Work::run_patch(PendingPatch& patch) const {
  const SourceFile& file = tree.files[patch.file];
  const PublishedVersion& old = previous[patch.version];
  const GameFile& earlier = old.manifest.files[old.full_by_destination.at("/" + file.relative)];
  const std::filesystem::path content = options.build_directory / file.relative;
  auto unchanged = [&] {
    auto st = fs::lstat(content);
    return st && S_ISREG(st->st_mode) && file.seen.same_as(*st);
  };
  if (!unchanged()) {
    patch.wait_for_plan();
    patch.result = changed_while_read(file.relative);
    return;
  }
  auto diff = run_diff(old, earlier, content, work, diff_tool, stop, options.diff_timeout);
  std::optional<PatchPlan> plan = patch.wait_for_plan();
  if (!diff) {
    patch.result = std::move(diff).error();
    return;
  }
  if (!plan) {
    discard_diff(*diff);
    patch.result = MadePatch{};
    return;
  }
  if (!unchanged()) {
    discard_diff(*diff);
    patch.result = changed_while_read(file.relative);
    return;
  }
  patch.result = finish_patch(*plan, *diff, staging.path(), work, stop, patch_tool);
  progress->files_diffed.fetch_add(1, std::memory_order_relaxed);
  progress->bytes_diffed.fetch_add(
      static_cast<std::uint64_t>(plan->new_record.uncompressed_size.value_or(0)),
      std::memory_order_relaxed);
}

// Whether a bundle's archive differs from the one an earlier version published at its place.
bool bundle_changed(const GameFile& record, const PublishedVersion& old) {
  auto found = old.full_by_destination.find(std::string(record.destination));
  if (found == old.full_by_destination.end()) return false;
  const GameFile& earlier = old.manifest.files[found->second];
  return earlier.compressed_crc32 != record.compressed_crc32 ||
         earlier.compressed_size != record.compressed_size;
}

// The patches the diff runner made, each with its file, in the order of the previous versions;
// the first failure among them (a write, a stop) fails the release.
platform::Status<Failure> attach_patches(PendingPatches& pending, std::vector<Made>& made) {
  std::sort(pending.all.begin(), pending.all.end(), [](const auto& a, const auto& b) {
    return std::pair(a->file, a->version) < std::pair(b->file, b->version);
  });
  for (auto& patch : pending.all) {
    if (!patch->result) return fail(Code::Write, Error("A patch was never made"));
    if (!*patch->result) return std::move(*patch->result).error();
    MadePatch& result = **patch->result;
    Made& item = made[patch->file];
    if (result.patch) item.patches.emplace_back(patch->version, std::move(*result.patch));
    // finish_patch has said why already, at Warn or Debug.
    if (result.skipped) item.skipped.push_back(*result.skipped);
  }
  return platform::Ok{};
}

void skip(Made& made, const PublishedVersion& old, NoPatch reason) {
  LOG_DEBUG(kLogTarget, "No patch from {} for {}: {}", old.version,
            debug(made.produced.record.destination.view()), no_patch_text(reason));
  made.skipped.push_back(reason);
}

// A manifest document, its signature first when the release is signed: the signature is of
// the very bytes written.
// Returns the bytes written.
Step<std::uint64_t> write_manifest(const std::filesystem::path& path, const std::string& text,
                                   std::string_view folder,
                                   const std::optional<minisign::SecretKey>& key) {
  std::uint64_t written = text.size();
  if (key) {
    auto signature = sign_document(*key, text, folder);
    if (!signature) return std::move(signature).error();
    std::filesystem::path signature_path = path;
    signature_path += ".minisig";
    if (auto r = write_document(signature_path, *signature); !r) return std::move(r).error();
    written += signature->size();
  }
  if (auto r = write_document(path, text); !r) return std::move(r).error();
  return written;
}

// The three documents, the manifests last: a version whose manifests can be read is complete.
// Manifest.hdiffpatch.json comes last of all, as fileherd asks for it first. Every record
// carries its SHA-256 fields, which fileherd checks beside the CRCs.
// Returns the bytes written.
Step<std::uint64_t> write_documents(const Staging& staging, std::string_view folder,
                                    const RemoteManifest& manifest,
                                    const std::map<std::string, std::string>& hashes,
                                    const EncodedIndex& chunk_index,
                                    const std::optional<minisign::SecretKey>& key) {
  const std::string index = index_to_json(hashes);
  if (auto r = write_document(staging.path() / kIndexName, index); !r) return std::move(r).error();
  // The chunk index before the manifests that name it, signed like them.
  auto chunks =
      write_manifest(staging.path() / records::kChunkIndexName, chunk_index.bytes, folder, key);
  if (!chunks) return std::move(chunks).error();
  // fileherd takes at most kDefaultDocumentLimit bytes of a document: a release of very many
  // files is written compact to stay within it, and one too large even so is refused rather than
  // published for no client to read.
  std::array<std::optional<std::string>, 2> texts;
  for (const bool with_patches : {false, true}) {
    auto& text = texts.at(with_patches ? 1 : 0);
    text = records::remote_manifest_text_within(manifest, with_patches,
                                                platform::http::kDefaultDocumentLimit);
    if (!text) {
      return fail(Code::BuildDirectory,
                  Error(fmt::format("The build folder has too many files for one release: its "
                                    "manifest is more than the {} MiB fileherd reads of a document",
                                    platform::http::kDefaultDocumentLimit >> 20)));
    }
  }
  auto plain = write_manifest(staging.path() / kPlainManifest, *texts[0], folder, key);
  if (!plain) return std::move(plain).error();
  auto patched = write_manifest(staging.path() / kPatchedManifest, *texts[1], folder, key);
  if (!patched) return std::move(patched).error();
  return index.size() + *chunks + *plain + *patched;
}

}  // namespace

namespace {

// What can be checked before anything is read: the names, the folders, an existing version.
platform::Status<Failure> check_options(const ReleaseOptions& options) {
  if (auto r = check_version_name("gameVersion", options.game_version); !r) return r;
  std::set<std::string> given;
  for (const std::string& old : options.previous_versions) {
    if (auto r = check_version_name("previousVersion", old); !r) return r;
    if (old == options.game_version || !given.insert(old).second)
      return fail(Code::ParsingArguments,
                  Error::with_context("Failed to validate previousVersion",
                                      Error(fmt::format("Invalid previousVersion: {} (given twice "
                                                        "or the version itself)",
                                                        debug(old)))));
  }
  if (auto r = check_folders(options); !r) return r;
  const std::filesystem::path target = options.output_directory / options.game_version;
  if (!options.replace && fs::lstat(target))
    return fail(Code::VersionExists,
                Error(fmt::format("{} is already published; give --replace to publish it again",
                                  debug(target))));
  return platform::Ok{};
}

// The versions in SITE other than `version` whose documents are signed, by name.
std::vector<std::string> signed_versions(const std::filesystem::path& site,
                                         const std::string& version) {
  std::vector<std::string> found;
  auto directory = fs::Directory::open_at(fs::kCurrentDirectory, site, true);
  if (!directory) return found;
  while (auto entry = directory->next()) {
    if (entry->name.empty() || entry->name[0] == '.' || entry->name == version) continue;
    std::filesystem::path signature = site / entry->name / kPatchedManifest;
    signature += ".minisig";
    if (auto st = fs::lstat(signature); st && S_ISREG(st->st_mode)) found.push_back(entry->name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// A release without a key, where others are signed, is one that players whose launcher trusts
// the key cannot install: they get status 32 after the manifest's retries.
void warn_if_others_signed(const ReleaseOptions& options) {
  const std::vector<std::string> others =
      signed_versions(options.output_directory, options.game_version);
  if (others.empty()) return;
  std::string names;
  for (const std::string& name : others) names += (names.empty() ? "" : ", ") + name;
  LOG_WARN(kLogTarget,
           "Publishing {} unsigned into {}, where {} {} signed: a launcher that trusts the "
           "studio's key refuses it (status 32); give --signingKey KEY (--requireSigned makes "
           "this an error), or sign it afterwards with --sign {} --signingKey KEY",
           options.game_version, debug(options.output_directory), names,
           others.size() == 1 ? "is" : "are",
           (options.output_directory / options.game_version).string());
}

Step<std::vector<PublishedVersion>> read_previous(const ReleaseOptions& options) {
  std::vector<PublishedVersion> previous;
  for (const std::string& old : options.previous_versions) {
    auto published = read_published(options.output_directory, old);
    if (!published) return std::move(published).error();
    previous.push_back(std::move(*published));
  }
  return previous;
}

// The version's chunk index: the entries of its files, by destination.
records::ChunkIndex chunk_index_of(const ReleaseOptions& options, const RemoteManifest& manifest,
                                   std::vector<records::ChunkedFile>& files) {
  records::ChunkIndex index;
  index.version = manifest.version;
  index.chunking = platform::chunker::params_for_average(options.chunk_average);
  index.files = std::move(files);
  std::sort(index.files.begin(), index.files.end(),
            [](const auto& a, const auto& b) { return a.destination < b.destination; });
  return index;
}

// The version's documents from what was made: records sorted by destination (deletions last,
// so that no deletion is the first record of a name in a later release's pairing), patches by
// path; and the content hashes for the index. Versions in documents carry no commit suffix:
// fileherd compares them with the installed version without its suffix (the files of a patch
// set still live below patches/<the old folder>/).
RemoteManifest assemble(const ReleaseOptions& options, std::vector<Made>& made,
                        const std::vector<PublishedVersion>& previous, ReleaseSummary& summary,
                        std::map<std::string, std::string>& hashes) {
  RemoteManifest manifest{
      records::signed_version_of(options.game_version).document_version, options.platform, {}, {}};
  // A chunks-only release has no patch sets: its clients build every file from chunks.
  if (!options.chunks_only)
    for (const PublishedVersion& old : previous)
      manifest.patches.push_back({records::strip_commit_suffix(old.version), {}});
  for (Made& item : made) {
    GameFile& record = item.produced.record;
    summary.archives += record.uncompress ? 1 : 0;
    summary.reused += item.produced.reused ? 1 : 0;
    if (!item.produced.sha256.empty())
      hashes.emplace(std::string(record.destination), item.produced.sha256);
    manifest.files.push_back(std::move(record));
    for (auto& [v, patch] : item.patches) manifest.patches[v].files.push_back(std::move(patch));
    for (NoPatch reason : item.skipped) ++summary.skipped_patches[static_cast<std::size_t>(reason)];
  }
  std::sort(manifest.files.begin(), manifest.files.end(),
            [](const GameFile& a, const GameFile& b) { return a.destination < b.destination; });
  summary.files = manifest.files.size();
  for (Patch& patch : manifest.patches) {
    std::sort(patch.files.begin(), patch.files.end(),
              [](const GameFile& a, const GameFile& b) { return a.path < b.path; });
    summary.patches += patch.files.size();
  }
  std::vector<GameFile> deleted = deletions(manifest.files, previous);
  summary.deletions = deleted.size();
  for (GameFile& record : deleted) manifest.files.push_back(std::move(record));
  return manifest;
}

// "N changed files without a patch: K repeated names, E executables, ..." (the reasons that
// occurred, most first), so that a studio sees what an update will cost its players in full.
std::string skipped_summary(const ReleaseSummary& summary) {
  static_assert(std::tuple_size_v<decltype(summary.skipped_patches)> == kNoPatchReasons);
  std::vector<std::pair<std::size_t, NoPatch>> counts;
  for (std::size_t r = 0; r < kNoPatchReasons; ++r)
    if (summary.skipped_patches[r] != 0)
      counts.emplace_back(summary.skipped_patches[r], static_cast<NoPatch>(r));
  std::stable_sort(counts.begin(), counts.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string parts;
  for (const auto& [count, reason] : counts) {
    static constexpr std::array<std::string_view, kNoPatchReasons> kPlural = {
        "repeated names", "executables",   "bundles",
        "no earlier CRC", "tool failures", "patches not smaller than half"};
    static constexpr std::array<std::string_view, kNoPatchReasons> kSingular = {
        "repeated name",  "executable",   "bundle",
        "no earlier CRC", "tool failure", "patch not smaller than half"};
    const auto index = static_cast<std::size_t>(reason);
    parts += fmt::format("{}{} {}", parts.empty() ? "" : ", ", count,
                         count == 1 ? kSingular[index] : kPlural[index]);
  }
  const std::size_t total = summary.skipped_total();
  return fmt::format("{} changed {} without a patch: {}", total, total == 1 ? "file" : "files",
                     parts);
}

// "1.50 GiB", "12.0 MiB", "512 B": binary units, as the sizes of builds are told.
std::string bytes_text(double bytes) {
  static constexpr std::array<std::string_view, 5> kUnits = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  while (bytes >= 1024.0 && unit + 1 < kUnits.size()) {
    bytes /= 1024.0;
    ++unit;
  }
  return unit == 0 ? fmt::format("{:.0f} B", bytes)
                   : fmt::format("{:.{}f} {}", bytes, bytes < 10.0 ? 2 : 1, kUnits[unit]);
}

// One progress record: the text line at Info, and with --logFormat json a "progress" record with
// the same figures as numbers.
void report_progress(const Progress& progress) {
  if (!platform::log::enabled(platform::log::Level::Info)) return;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - progress.started).count();
  const std::uint64_t read = progress.read.read.load(std::memory_order_relaxed);
  const std::uint64_t done = std::min(read, progress.bytes_total);
  const std::uint64_t rate = seconds > 0 ? static_cast<std::uint64_t>(read / seconds) : 0;
  // Two decimals, cut rather than rounded, and 100 only once every byte is read.
  const double percent = progress.bytes_total == 0
                             ? 0.0
                             : std::floor(static_cast<double>(done) * 10000.0 /
                                          static_cast<double>(progress.bytes_total)) /
                                   100.0;
  const std::uint64_t files = progress.files_done.load(std::memory_order_relaxed);
  const std::uint64_t hashed = progress.read.hashed.load(std::memory_order_relaxed);
  const std::uint64_t zipped = progress.read.zipped.load(std::memory_order_relaxed);
  const std::uint64_t diffed = progress.files_diffed.load(std::memory_order_relaxed);
  const std::uint64_t diffed_bytes = progress.bytes_diffed.load(std::memory_order_relaxed);
  const std::string message = fmt::format(
      "Publish progress: {}/{} files, {} of {} read ({:.2f}%, {}/s): {} hashed, {} zipped, {} "
      "diffed ({} files)",
      files, progress.files_total, bytes_text(static_cast<double>(done)),
      bytes_text(static_cast<double>(progress.bytes_total)), percent,
      bytes_text(static_cast<double>(rate)), bytes_text(static_cast<double>(hashed)),
      bytes_text(static_cast<double>(zipped)), bytes_text(static_cast<double>(diffed_bytes)),
      diffed);
  const std::string fields = fmt::format(
      R"("filesDone": {}, "filesTotal": {}, "bytesDone": {}, "bytesTotal": {}, "percent": {}, )"
      R"("bytesPerSecond": {}, "bytesHashed": {}, "bytesZipped": {}, "filesDiffed": {}, )"
      R"("bytesDiffed": {}, "elapsedSeconds": {:.3f})",
      files, progress.files_total, done, progress.bytes_total, percent, rate, hashed, zipped,
      diffed, diffed_bytes, seconds);
  platform::log::write_event(platform::log::Level::Info, kLogTarget, message, "progress", fields);
}

// The build's bytes that the work reads: every file, a bundle's files included.
std::uint64_t bytes_of(const BuildTree& tree) {
  std::uint64_t total = 0;
  for (const SourceFile& file : tree.files) total += file.seen.size;
  for (const Bundle& bundle : tree.bundles)
    for (const BundleEntry& entry : bundle.entries)
      if (entry.kind == BundleEntry::Kind::File) total += entry.seen.size;
  return total;
}

// What the version's folder holds, as its records and documents say: each file's download, every
// patch, the documents and their signatures. A chunks-only version holds no file that has an
// index entry.
std::uint64_t bytes_published(const RemoteManifest& manifest, std::uint64_t documents) {
  std::uint64_t total = documents;
  const bool only = manifest.chunks && manifest.chunks->only;
  auto download = [](const GameFile& record) {
    const auto& size = record.uncompress ? record.compressed_size : record.uncompressed_size;
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, size.value_or(0)));
  };
  for (const GameFile& record : manifest.files)
    if (record.action != Action::Delete && !(only && has_chunk_entry(record)))
      total += download(record);
  for (const Patch& patch : manifest.patches)
    for (const GameFile& record : patch.files) total += download(record);
  return total;
}

}  // namespace

void write_done(const DoneFacts& facts) {
  const ReleaseSummary& s = facts.summary;
  std::string skipped;
  for (std::size_t r = 0; r < kNoPatchReasons; ++r)
    skipped += fmt::format("{}\"{}\": {}", r == 0 ? "" : ", ",
                           no_patch_key(static_cast<NoPatch>(r)), s.skipped_patches[r]);
  const bool success = facts.status == 0;
  const std::string fields = fmt::format(
      R"("result": "{}", "status": {}, "version": {}, "files": {}, "archives": {}, "reused": {}, )"
      R"("patchesMade": {}, "patchesSkipped": {}, "skippedBy": {{{}}}, "deletions": {}, )"
      R"("bytesWritten": {}, "elapsedSeconds": {:.3f})",
      success ? "success" : "failure", facts.status, platform::log::json_string(facts.version),
      s.files, s.archives, s.reused, s.patches, s.skipped_total(), skipped, s.deletions,
      s.bytes_written, std::chrono::duration<double>(facts.elapsed).count());
  platform::log::write_json_event(
      success ? platform::log::Level::Info : platform::log::Level::Error, kLogTarget,
      success ? "Done" : "Failed", "done", fields);
}

std::size_t ReleaseSummary::skipped_total() const {
  std::size_t total = 0;
  for (std::size_t count : skipped_patches) total += count;
  return total;
}

Step<ReleaseSummary> publish_release(const ReleaseOptions& options,
                                     platform::runtime::StopToken stop) {
  if (auto r = check_options(options); !r) return std::move(r).error();
  // The key before any work: a wrong password costs nothing but the question.
  std::optional<minisign::SecretKey> key;
  if (!options.signing_key.empty()) {
    auto opened = open_signing_key(options.signing_key, options.signing_key_password);
    if (!opened) return std::move(opened).error();
    key = *opened;
  }
  if (!key) warn_if_others_signed(options);
  auto tree = scan_build(options.build_directory, options.bundles);
  if (!tree) return fail(Code::BuildDirectory, std::move(tree).error());
  if (auto r = check_endpoint_names(*tree, options.previous_versions); !r)
    return std::move(r).error();
  auto previous = read_previous(options);
  if (!previous) return std::move(previous).error();
  LOG_INFO(kLogTarget, "Publishing {} files and {} bundles of {} as version {}", tree->files.size(),
           tree->bundles.size(), debug(options.build_directory), options.game_version);
  auto staging = Staging::create(options.output_directory, options.game_version);
  if (!staging) return std::move(staging).error();
  const std::size_t jobs =
      options.jobs ? options.jobs : std::max(1u, std::thread::hardware_concurrency());

  std::vector<records::ChunkedFile> chunked_files(tree->files.size());
  const ChunkStore chunk_store(options.output_directory, staging->path(),
                               platform::chunker::params_for_average(options.chunk_average));
  Progress progress;
  progress.files_total = tree->files.size() + tree->bundles.size();
  progress.bytes_total = bytes_of(*tree);
  Work work{options,
            *tree,
            *previous,
            *staging,
            chunk_store,
            &chunked_files,
            ambiguous_names(*tree),
            options.diff_bin_path,
            options.patch_bin_path,
            staging->path() / kWorkFolder,
            stop,
            &progress};
  if (work.diff_tool.empty()) work.diff_tool = find_on_path("hdiffz").value_or("hdiffz");
  if (work.patch_tool.empty()) work.patch_tool = find_on_path("hpatchz").value_or("");
  if (work.patch_tool.empty() && !previous->empty() && !options.chunks_only)
    LOG_INFO(kLogTarget,
             "No patch tool (--patchBinPath, or hpatchz on PATH): the patches are "
             "published without being applied first");
  if (!previous->empty()) {
    if (auto made = fs::create_directories(work.work); !made)
      return fail(Code::Write, std::move(made).error().context("Failed to create a work folder"));
  }
  // Every half second while the files are worked on, and once more when they are done, so that a
  // run that showed its progress ends at its totals; a run shorter than that shows none.
  platform::runtime::TaskSet<int> reporter;
  reporter.spawn([&progress](platform::runtime::StopToken until) {
    bool shown = false;
    while (platform::runtime::cancellable_sleep(kProgressPeriod, until)) {
      report_progress(progress);
      shown = true;
    }
    if (shown) report_progress(progress);
    return 0;
  });
  PendingPatches pending;
  std::optional<DiffRunner> diffs;
  if (!previous->empty()) {
    diffs.emplace(jobs, diff_memory_budget(), stop);
    work.diffs = &*diffs;
    work.pending = &pending;
  }
  auto made = run_all<Made>(
      tree->files.size() + tree->bundles.size(), jobs,
      [&work](std::size_t i) { return work.make(i); }, stop);
  if (diffs) diffs->finish();
  reporter.abort_all();
  remove_tree(work.work);
  if (!made) return std::move(made).error();
  if (auto attached = attach_patches(pending, *made); !attached) return std::move(attached).error();

  ReleaseSummary summary;
  std::map<std::string, std::string> hashes;
  RemoteManifest manifest = assemble(options, *made, *previous, summary, hashes);
  records::ChunkIndex index = chunk_index_of(options, manifest, chunked_files);
  const std::size_t indexed_files = index.files.size();
  const EncodedIndex chunk_index = encode_index(index, options.chunks_only);
  manifest.chunks = chunk_index.ref;
  if (stop.stop_requested()) return interrupted();
  auto documents =
      write_documents(*staging, options.game_version, manifest, hashes, chunk_index, key);
  if (!documents) return std::move(documents).error();
  summary.bytes_written = bytes_published(manifest, *documents);
  if (stop.stop_requested()) return interrupted();
  // The chunks first: a version that can be read finds every chunk its index names.
  if (auto r = chunk_store.promote(); !r) return std::move(r).error();
  if (auto r = staging->commit(options.replace); !r) return std::move(r).error();
  const ChunkTally tally = chunk_store.tally();
  summary.chunks = tally.chunks;
  summary.new_chunks = tally.new_chunks;
  summary.new_chunk_bytes = tally.new_bytes;
  LOG_INFO(kLogTarget,
           "Chunk store: {} new chunks, {} bytes ({} before compression), of the version's {} "
           "chunks in {} files",
           tally.new_chunks, tally.new_bytes, tally.new_content, tally.chunks, indexed_files);
  if (summary.skipped_total() != 0) LOG_INFO(kLogTarget, "{}", skipped_summary(summary));
  LOG_INFO(kLogTarget,
           "Published version {} in {}: {} files ({} as archives, {} reused), {} patches, {} "
           "deletions",
           options.game_version, debug(options.output_directory / options.game_version),
           summary.files, summary.archives, summary.reused, summary.patches, summary.deletions);
  return summary;
}

}  // namespace fileherd::publish
