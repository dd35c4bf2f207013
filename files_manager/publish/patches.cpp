// Patches from earlier versions, made by the diff tool and placed where fileherd pairs them.
#include "patches.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "archive_read.hpp"
#include "chunks.hpp"
#include "names.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/sha256.hpp"
#include "platform/text.hpp"
#include "platform/zip_writer.hpp"
#include "records/game_file.hpp"

namespace fileherd::publish {
namespace fs = platform::fs;
using platform::text::debug;
using platform::zip::ZipWriter;
namespace {

constexpr std::string_view kLogTarget = "fileherd::publish";

// A fresh name below `work` for one input or output of the tool.
std::filesystem::path work_file(const std::filesystem::path& work, std::string_view what) {
  // The counter is shared by the whole process and advanced atomically, so names differ even when
  // several pairs use one work folder at the same time: "0.content", "1.diff", "2.applied". It
  // starts again at 0 in the next run, so uniqueness holds within one run.
  static std::atomic<std::uint64_t> counter{0};
  return work / fmt::format("{}.{}", counter.fetch_add(1), what);
}

// The file's content on disk: the published file, or its archive's entry unpacked into `work`.
platform::Result<std::filesystem::path, Error> content_of(const std::filesystem::path& published,
                                                          const GameFile& record,
                                                          const std::filesystem::path& work) {
  // A plain file comes back as its published path, not as a copy. Callers must therefore delete
  // the result only when the record is an archive, as make_patch does by testing `uncompress` and
  // discard_diff by testing `old_unpacked`.
  if (!record.uncompress) return published;
  const std::filesystem::path out = work_file(work, "content");
  auto unpacked = unpack_only_entry(published, out);
  if (!unpacked) return std::move(unpacked).error();
  return out;
}

// The old version's file on disk, as content_of gives it; a chunks-only version's rebuilt from
// the store into `work`, since its folder holds no copy.
platform::Result<std::filesystem::path, Error> old_content_of(const PublishedVersion& old,
                                                              const GameFile& old_record,
                                                              const std::filesystem::path& work) {
  // Record paths start with "/", and joining a folder with an absolute path would drop the folder,
  // hence the substr(1). The path must not be empty, since substr(1) would then throw. A
  // chunks-only version is looked up by destination instead of by published path.
  if (!old.chunks_only())
    return content_of(old.directory / old_record.path.view().substr(1), old_record, work);
  const std::filesystem::path out = work_file(work, "content");
  auto rebuilt = rebuild_published(old, old_record.destination.view(), out);
  if (!rebuilt) return std::move(rebuilt).error();
  return out;
}

// Bytes that travel for a record: the archive's size when it is zipped, else the plain size. A
// missing size counts as 0, so a full record without one makes finish_patch reject every patch
// that is not empty as NotSmaller.
std::int64_t download_size_of(const GameFile& record) {
  return record.uncompress ? record.compressed_size.value_or(0)
                           : record.uncompressed_size.value_or(0);
}

}  // namespace

// Gives "data/a.bin.zip" and "data/a.bin" for "/data/a.bin.zip". A path without an extension
// yields one entry, because the set merges equal forms, and an empty form is left out.
std::set<std::string> pairing_paths(std::string_view path) {
  std::set<std::string> paths;
  for (std::string_view form : {without_leading_slashes(path), records::pairing_path(path)})
    if (!form.empty()) paths.insert(std::string(form));
  return paths;
}

Ambiguous ambiguous_of(const std::vector<std::vector<std::string>>& forms) {
  std::map<std::string, int> names, paths;
  for (const std::vector<std::string>& file : forms) {
    // Names and paths are gathered in sets per file before counting, so a file does not clash with
    // itself. With the forms "/a.bin" and "/a.bin.zip", both yield the path "a.bin", which still
    // counts once; it becomes ambiguous when a second file yields it too.
    std::set<std::string> file_names, file_paths;
    for (const std::string& form : file) {
      file_names.insert(records::get_file_name_without_extension(form, 1));
      file_paths.merge(pairing_paths(form));
    }
    for (const std::string& name : file_names) ++names[name];
    for (const std::string& path : file_paths) ++paths[path];
  }
  Ambiguous ambiguous;
  for (const auto& [name, n] : names)
    if (n > 1) ambiguous.names.insert(name);
  for (const auto& [path, n] : paths)
    if (n > 1) ambiguous.paths.insert(path);
  return ambiguous;
}

namespace {

// Whether an earlier fileherd, pairing by name, pairs `file` with its own patch and proves it
// by the old version's file at the same place.
bool pairs_by_name(const GameFile& file, const PublishedVersion& old, const Ambiguous& ambiguous) {
  const std::string name = records::get_file_name_without_extension(file.path, 1);
  if (name.empty() || ambiguous.names.count(name)) return false;
  auto first = old.first_by_name.find(name);
  if (first == old.first_by_name.end()) return false;
  const GameFile& previous = old.manifest.files[first->second];
  // The first old record of the name has to be a full file that is still present, at the same
  // destination, with a CRC. If the old version lists x/a.bin before y/a.bin, the name "a" leads
  // to the first, so y/a.bin fails here and decide_patch falls back to the whole path.
  return previous.action != Action::Delete && !previous.target &&
         previous.destination == file.destination && previous.uncompressed_crc32;
}

}  // namespace

std::string_view no_patch_text(NoPatch reason) {
  switch (reason) {
    case NoPatch::RepeatedName:
      return "repeated name";
    case NoPatch::Executable:
      return "executable";
    case NoPatch::Bundle:
      return "bundle";
    case NoPatch::NoEarlierCrc:
      return "no earlier CRC";
    case NoPatch::ToolFailed:
      return "tool failed";
    case NoPatch::NotSmaller:
      return "patch not smaller than half";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler that
  // warns about unhandled enumerators can point at a newly added reason; no_patch_key and
  // kNoPatchReasons have to follow such a change too.
  return "unknown";
}

std::string_view no_patch_key(NoPatch reason) {
  switch (reason) {
    case NoPatch::RepeatedName:
      return "repeatedName";
    case NoPatch::Executable:
      return "executable";
    case NoPatch::Bundle:
      return "bundle";
    case NoPatch::NoEarlierCrc:
      return "noEarlierCrc";
    case NoPatch::ToolFailed:
      return "toolFailed";
    case NoPatch::NotSmaller:
      return "notSmaller";
  }
  return "unknown";
}

PatchDecision decide_patch(const GameFile& file, const PublishedVersion& old,
                           const Ambiguous& ambiguous, bool executable) {
  // The planner proves the installed file by the old version's record at the same destination:
  // without one the file is new, with nothing to patch from.
  auto found = old.full_by_destination.find(std::string(file.destination));
  // An empty decision means neither a plan nor a reason. Besides new files, this covers a new
  // record without a CRC, for which no reason is reported.
  if (found == old.full_by_destination.end() || !file.uncompressed_crc32) return {};
  const GameFile& previous = old.manifest.files[found->second];
  // The size is compared as well, so contents of different length that share a CRC-32 still count
  // as changed. An earlier record without a CRC never equals the new one here, and goes on to the
  // NoEarlierCrc test below.
  if (previous.uncompressed_crc32 == file.uncompressed_crc32 &&
      previous.uncompressed_size == file.uncompressed_size)
    return {};  // unchanged
  // The form earlier fileherds pair too where they pair it with this file, else the whole path.
  const std::string whole(without_leading_slashes(file.path));
  const std::string less(records::pairing_path(file.path));
  std::string path;
  // For "/data/a.bin.zip" the short form is "data/a.bin" and the whole one "data/a.bin.zip".
  // Executables skip the short form because earlier fileherds would pair it and lose the mode.
  // RepeatedName results when the whole path is ambiguous or empty and the short form was not
  // usable either. Since this comes first, that reason wins over Executable and NoEarlierCrc.
  if (!executable && !less.empty() && !ambiguous.paths.count(less) &&
      pairs_by_name(file, old, ambiguous))
    path = less;
  else if (!whole.empty() && !ambiguous.paths.count(whole))
    path = whole;
  else
    return {std::nullopt, NoPatch::RepeatedName};
  if (executable && !file.mode) return {std::nullopt, NoPatch::Executable};
  if (!previous.uncompressed_crc32) return {std::nullopt, NoPatch::NoEarlierCrc};
  // The plan copies both records but keeps a bare pointer to `old`, so the PublishedVersion must
  // stay alive and in place until the patch is finished.
  return {PatchPlan{&old, previous, file, path}, std::nullopt};
}

std::optional<PatchPlan> plan_patch(const GameFile& file, const PublishedVersion& old,
                                    const Ambiguous& ambiguous, bool executable) {
  return decide_patch(file, old, ambiguous, executable).plan;
}

std::vector<PatchPlan> plan_patches(const std::vector<GameFile>& files, const PublishedVersion& old,
                                    const std::set<std::string>& executable_destinations) {
  std::vector<std::vector<std::string>> forms;
  // One form per file is enough here because the published paths are already settled. A caller
  // that does not yet know whether a file will be zipped must pass both forms to ambiguous_of, or
  // a clash could go unnoticed.
  for (const GameFile& file : files) forms.push_back({std::string(file.path)});
  const Ambiguous ambiguous = ambiguous_of(forms);
  std::vector<PatchPlan> plans;
  for (const GameFile& file : files) {
    const bool executable = executable_destinations.count(std::string(file.destination)) != 0;
    if (auto plan = plan_patch(file, old, ambiguous, executable)) plans.push_back(std::move(*plan));
  }
  return plans;
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    // Without a further colon, find gives npos and min turns it into the end of the string. An
    // empty element means the current folder, as is usual for PATH: "/usr/bin::/opt" tries
    // /usr/bin, then ".", then /opt.
    const std::size_t colon = std::min(rest.find(':'), rest.size());
    std::filesystem::path candidate =
        std::filesystem::path(rest.substr(0, colon).empty() ? "." : rest.substr(0, colon)) /
        std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // Tested before the prefix is removed, since there is no colon to skip after the last element.
    // A trailing colon still leads to one more round with an empty element.
    if (colon == rest.size()) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

namespace {

// The record of the patch file at `patch` once placed at `path` (zipped when worth it).
Step<GameFile> place_patch(const PatchPlan& plan, const std::filesystem::path& patch,
                           const std::filesystem::path& staging, const Sum& sum) {
  // Below the old version's folder at the file's own path, which is how the planner pairs them.
  const std::string base = fmt::format("/patches/{}/{}.diff", plan.old->version, plan.path);
  // The uncompressed CRC, size and SHA-256 set below describe the patch file itself. The file it
  // produces is described by `target`, a copy of the full new record, while `destination` says
  // where that file goes.
  GameFile record;
  record.action = Action::Patch;
  record.destination = plan.new_record.destination;
  record.uncompressed_crc32 = sum.crc32;
  record.uncompressed_size = static_cast<std::int64_t>(sum.size);
  record.uncompressed_sha256 = sum.sha256;
  record.target = std::make_shared<const GameFile>(plan.new_record);
  // The zip is written first and judged afterwards, because its size is known only once it is
  // finished. For version 1.0 and the path "data/a.bin" it is patches/1.0/data/a.bin.diff.zip
  // below staging, holding one entry named a.bin.diff.
  const std::filesystem::path zipped = staging / (base.substr(1) + ".zip");
  if (auto made = fs::create_directories(zipped.parent_path()); !made)
    return write_failure(zipped.parent_path(), std::move(made).error());
  auto out = fs::create_fresh(zipped, 0644);
  if (!out) return write_failure(zipped, std::move(out).error());
  auto source = fs::open(patch, O_RDONLY);
  if (!source) return write_failure(patch, std::move(source).error());
  ZipWriter writer(std::move(*out), {});
  const std::string entry = std::string(records::file_name(plan.path)) + ".diff";
  if (auto added = writer.add_file(entry, source->get(), 0644); !added)
    return write_failure(zipped, std::move(added).error());
  if (auto finished = writer.finish(); !finished)
    return write_failure(zipped, std::move(finished).error());
  // A patch of 1000 bytes stays zipped when the archive has at most 900. The raw patch then
  // remains in the work folder, where finish_patch's cleanup removes it.
  if (static_cast<double>(writer.size()) <= 0.9 * static_cast<double>(sum.size)) {
    record.path = base + ".zip";
    record.uncompress = true;
    record.compressed_crc32 = writer.archive_crc32();
    record.compressed_size = static_cast<std::int64_t>(writer.size());
    auto compressed = platform::sha256::of_file(zipped);
    if (!compressed) return write_failure(zipped, std::move(compressed).error());
    record.compressed_sha256 = platform::sha256::to_hex(*compressed);
    return record;
  }
  // Nothing is compressed in this case, so both SHA-256 fields hold the same hash and `uncompress`
  // is not set, which makes download_size_of use the plain size. The rename below moves the tool's
  // output out of the work folder, so the later cleanup finds nothing to remove there.
  record.compressed_sha256 = sum.sha256;
  (void)fs::unlink(zipped);
  // A plain patch keeps a second extension, so that the path without two is still the pair's.
  record.path = base + ".patch";
  const std::filesystem::path plain = staging / record.path.view().substr(1);
  if (auto moved = fs::rename(patch, plain); !moved)
    return write_failure(plain, std::move(moved).error());
  return record;
}

// Whether `patch_tool` makes the new file of `record` from `old` and `patch`; the error says why
// not, in the words of the warning.
platform::Status<Error> applies(const std::filesystem::path& old,
                                const std::filesystem::path& patch, const GameFile& record,
                                const std::filesystem::path& work,
                                const std::filesystem::path& patch_tool,
                                platform::runtime::StopToken stop, std::chrono::seconds limit) {
  const std::filesystem::path result = work_file(work, "applied");
  auto ran = platform::process::run(
      patch_tool, {old.string(), patch.string(), result.string(), "-f"}, std::move(stop), limit);
  // The output is summed only after a successful run, and before it is deleted. The empty error is
  // a filler that is not reported, because both kinds of failed run return their own message
  // first.
  auto sum = ran && ran->success() ? sum_of(result) : platform::Result<Sum, Error>(Error(""));
  (void)fs::unlink(result);
  if (!ran)
    return Error(fmt::format("the patch tool {} could not apply it: {}", debug(patch_tool),
                             ran.error().os_error() == ETIMEDOUT
                                 ? "still running after " + platform::text::duration(limit)
                                 : ran.error().message()));
  if (!ran->success())
    return Error(fmt::format("the patch tool {} could not apply it: {}", debug(patch_tool),
                             ran->exit_code
                                 ? fmt::format("exit status {}", *ran->exit_code)
                                 : fmt::format("signal {}", ran->term_signal.value_or(0))));
  // The record must have a CRC and a size, and both must match; without either, the patch is
  // refused. The SHA-256 is compared only when the record has one.
  const bool same = sum && record.uncompressed_crc32 && sum->crc32 == *record.uncompressed_crc32 &&
                    record.uncompressed_size &&
                    sum->size == static_cast<std::uint64_t>(*record.uncompressed_size) &&
                    (!record.uncompressed_sha256 || *record.uncompressed_sha256 == sum->sha256);
  if (!same)
    return Error(
        fmt::format("the patch tool {} does not make the new file from it", debug(patch_tool)));
  return platform::Ok{};
}

}  // namespace

std::chrono::seconds patch_time_limit(std::uint64_t old_size, std::uint64_t new_size,
                                      std::chrono::seconds chosen) {
  if (chosen > std::chrono::seconds::zero()) return chosen;
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  // Each size is rounded down to whole MiB and 1 is added, so tiny pairs get 62 s. Files of 100
  // and 120 MiB give 221, hence 60 + 442 = 502 s.
  const std::uint64_t mib = old_size / kMiB + new_size / kMiB + 1;
  return std::chrono::seconds(60) + std::chrono::seconds(2 * static_cast<std::int64_t>(mib));
}

std::uint64_t diff_memory_estimate(std::uint64_t old_size, std::uint64_t new_size) {
  constexpr std::uint64_t kTool = std::uint64_t{64} << 20;
  // Nine bytes per old byte are eight for the index and one for the file itself. Files of 100 MiB
  // (old) and 120 MiB (new) give 900 + 120 + 64 = 1084 MiB.
  return 9 * old_size + new_size + kTool;
}

Step<DiffOutput> run_diff(const PublishedVersion& old, const GameFile& old_record,
                          const std::filesystem::path& new_content,
                          const std::filesystem::path& work, const std::filesystem::path& tool,
                          platform::runtime::StopToken stop, std::chrono::seconds time_limit) {
  DiffOutput diff;
  if (stop.stop_requested()) return fail(Code::Interrupted, Error("Stopped"));
  auto old_content = old_content_of(old, old_record, work);
  // An old file that cannot be unpacked or rebuilt is put in `failure` rather than returned as an
  // error, so it costs this one file its patch and does not end the publishing.
  if (!old_content) {
    diff.failure = old_content.error().long_form();
    return diff;
  }
  diff.old_content = *old_content;
  // An unpacked entry, or a chunks-only version's file rebuilt from the store: a copy of our own.
  diff.old_unpacked = old_record.uncompress || old.chunks_only();
  const std::filesystem::path out = work_file(work, "diff");
  // A file that cannot be examined counts as 0 bytes, which merely shortens the computed time
  // limit.
  auto size_of = [](const std::filesystem::path& path) {
    auto st = fs::stat(path);
    return st ? static_cast<std::uint64_t>(st->st_size) : 0;
  };
  diff.limit = patch_time_limit(size_of(diff.old_content), size_of(new_content), time_limit);
  auto ran = platform::process::run(
      tool, {diff.old_content.string(), new_content.string(), out.string()}, stop, diff.limit);
  // Checked before the result of the run, because a tool ended by the stop request would otherwise
  // be reported as a failed tool. `patch` is not set yet, so discard_diff does not know about
  // `out`, which is removed separately.
  if (stop.stop_requested()) {
    (void)fs::unlink(out);
    discard_diff(diff);
    return fail(Code::Interrupted, Error("Stopped"));
  }
  if (!ran && ran.error().os_error() == ETIMEDOUT) {
    (void)fs::unlink(out);
    diff.failure = fmt::format("the diff tool {} was still running after {}, and was ended",
                               debug(tool), platform::text::duration(diff.limit));
  } else if (!ran) {
    diff.failure =
        fmt::format("the diff tool {} could not run: {}", debug(tool), ran.error().message());
  } else if (!ran->success()) {
    diff.failure =
        ran->exit_code
            ? fmt::format("the diff tool exited with status {}: {}", *ran->exit_code,
                          platform::text::to_valid_utf8(ran->standard_error))
            : fmt::format("the diff tool was killed by signal {}", ran->term_signal.value_or(0));
  } else {
    // Set on a successful exit, without looking whether the tool wrote anything; finish_patch
    // finds a missing output when it sums the file.
    diff.patch = out;
  }
  return diff;
}

// The flag protects the published file: for a plain old record `old_content` is the file in the
// site itself. Results of unlink are ignored, so a patch that was already moved into staging does
// no harm.
void discard_diff(const DiffOutput& diff) {
  if (!diff.patch.empty()) (void)fs::unlink(diff.patch);
  if (diff.old_unpacked) (void)fs::unlink(diff.old_content);
}

Step<MadePatch> finish_patch(const PatchPlan& plan, const DiffOutput& diff,
                             const std::filesystem::path& staging,
                             const std::filesystem::path& work, platform::runtime::StopToken stop,
                             const std::filesystem::path& patch_tool) {
  const std::string destination(plan.new_record.destination);
  // The destructor cleans up on every way out, including errors and stops. It makes a DiffOutput
  // good for one finish_patch call: afterwards its patch is gone from the work folder, and so is
  // an unpacked old file.
  struct Discard {
    const DiffOutput& diff;
    ~Discard() { discard_diff(diff); }
  } discard{diff};
  auto skip = [&](const std::string& why) -> Step<MadePatch> {
    LOG_WARN(kLogTarget, "No patch from {} for {}: {}", plan.old->version, debug(destination), why);
    return MadePatch{std::nullopt, NoPatch::ToolFailed};
  };
  // Must come before the sum, since `patch` is empty whenever `failure` is set.
  if (!diff.failure.empty()) return skip(diff.failure);
  auto sum = sum_of(diff.patch);
  if (!sum) return skip("the diff tool wrote no patch");
  // The trial comes before place_patch, which may move the patch away, and relies on the old
  // content still being in place. An empty `patch_tool` skips the trial, and the patch is then
  // published untested.
  if (!patch_tool.empty()) {
    auto checked =
        applies(diff.old_content, diff.patch, plan.new_record, work, patch_tool, stop, diff.limit);
    if (stop.stop_requested()) return fail(Code::Interrupted, Error("Stopped"));
    if (!checked.ok()) return skip(checked.error().message());
  }
  auto placed = place_patch(plan, diff.patch, staging, *sum);
  if (!placed) return std::move(placed).error();
  // Both sides are compared as downloaded: against a full file of 1000 bytes, a patch of 500 is
  // kept and one of 501 is dropped. By now the patch is already in staging, so it has to be
  // removed there under the name its record got.
  if (download_size_of(*placed) * 2 > download_size_of(plan.new_record)) {
    (void)fs::unlink(staging / placed->path.view().substr(1));
    LOG_DEBUG(kLogTarget, "No patch from {} for {}: {} ({} bytes against {} for the full file)",
              plan.old->version, debug(destination), no_patch_text(NoPatch::NotSmaller),
              download_size_of(*placed), download_size_of(plan.new_record));
    return MadePatch{std::nullopt, NoPatch::NotSmaller};
  }
  return MadePatch{std::move(*placed), std::nullopt};
}

Step<MadePatch> make_patch(const PatchPlan& plan, const std::filesystem::path& staging,
                           const std::filesystem::path& work, const std::filesystem::path& tool,
                           platform::runtime::StopToken stop, std::chrono::seconds time_limit,
                           const std::filesystem::path& patch_tool) {
  auto new_content =
      content_of(staging / plan.new_record.path.view().substr(1), plan.new_record, work);
  // Unlike an unreadable old file, this is an error: the new version's file must already be in
  // staging when patches are made.
  if (!new_content) return write_failure(staging, std::move(new_content).error());
  auto diff = run_diff(*plan.old, plan.old_record, *new_content, work, tool, stop, time_limit);
  // The unpacked new file is needed only by the diff tool; finish_patch checks the applied result
  // against the sums in the record. It is removed before the error test so that a stop leaves no
  // copy behind.
  if (plan.new_record.uncompress) (void)fs::unlink(*new_content);
  if (!diff) return std::move(diff).error();
  return finish_patch(plan, *diff, staging, work, stop, patch_tool);
}

}  // namespace fileherd::publish
