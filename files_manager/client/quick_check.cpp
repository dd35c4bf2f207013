// The quick check's side file of file identities: read, matched, kept and written.
#include "quick_check.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <tuple>

#include "crc.hpp"
#include "manifest.hpp"
#include "platform/crc32.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace fileherd {
namespace {

namespace fs = platform::fs;

// The side file: this header, the version's bytes, then the entries, all in the machine's own
// byte order (the file never leaves the machine; another order fails the mark and is ignored).
struct Header {
  char magic[8];
  std::uint32_t byte_order;
  std::uint32_t version_size;
  std::uint64_t count;
  std::uint32_t crc;  // of the version's bytes and the entries
  std::uint32_t reserved;
};
static_assert(sizeof(Header) == 32);

struct RawEntry {
  std::uint64_t device, inode;
  std::int64_t size, mtime_ns, ctime_ns;
  std::uint32_t mode, crc;
};
static_assert(sizeof(RawEntry) == 48);

constexpr char kMagic[8] = {'F', 'H', 'I', 'D', 'E', 'N', 'T', '1'};
constexpr std::uint32_t kByteOrder = 0x01020304;
constexpr std::size_t kMaxVersion = 4096;
constexpr std::size_t kMaxBytes =
    sizeof(Header) + kMaxVersion + QuickCheck::kMaxEntries * sizeof(RawEntry);

std::int64_t ns_of(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

auto key_of(const FileIdentity& id) { return std::tie(id.device, id.inode); }

bool by_inode(const QuickCheck::Entry& a, const QuickCheck::Entry& b) {
  return key_of(a.identity) < key_of(b.identity);
}

std::uint32_t crc_of_bytes(std::string_view bytes) {
  return platform::crc32::update(
      platform::crc32::kInitial,
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

FileIdentity identity_of(const struct stat& st) {
#ifdef __APPLE__
  const struct timespec& mtime = st.st_mtimespec;
  const struct timespec& ctime = st.st_ctimespec;
#else
  const struct timespec& mtime = st.st_mtim;
  const struct timespec& ctime = st.st_ctim;
#endif
  return FileIdentity{.device = static_cast<std::uint64_t>(st.st_dev),
                      .inode = static_cast<std::uint64_t>(st.st_ino),
                      .size = static_cast<std::int64_t>(st.st_size),
                      .mtime_ns = ns_of(mtime),
                      .ctime_ns = ns_of(ctime),
                      .mode = static_cast<std::uint32_t>(st.st_mode)};
}

std::optional<FileIdentity> identity_at(const std::filesystem::path& path) {
  auto st = fs::lstat(path);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return identity_of(*st);
}

bool at_rest(const FileIdentity& identity, std::int64_t now_ns) {
  const std::int64_t last = std::max(identity.mtime_ns, identity.ctime_ns);
  return last <= now_ns - kRestingNs;
}

std::unique_ptr<QuickCheck> QuickCheck::load(const std::filesystem::path& side_file,
                                             const std::optional<std::string>& version) {
  auto quick = std::make_unique<QuickCheck>();
  if (!version) return quick;
  auto ignored = [&](std::string_view why) {
    LOG_DEBUG(kManifestLogTarget, "Quick check record ignored: {}. File: {}", why,
              platform::text::debug(side_file));
    return std::move(quick);
  };
  // A FIFO in its place would hold the run; a link is not ours to follow.
  auto file = fs::open_regular(side_file, false);
  if (!file) return ignored(file.error().message());
  auto bytes = fs::read_bounded(file->get(), kMaxBytes);
  if (!bytes) return ignored(bytes.error().message());
  if (!*bytes) return ignored("too large");
  auto entries = decode(**bytes, *version);
  if (!entries) return ignored("not a record of the installed version");
  quick->known_ = std::move(*entries);
  return quick;
}

bool QuickCheck::trusted(const std::filesystem::path& path, std::int64_t crc) {
  if (known_.empty() || !is_crc32(crc)) return false;
  const std::optional<FileIdentity> identity = identity_at(path);
  return identity && trusted(*identity, crc);
}

bool QuickCheck::trusted(const FileIdentity& identity, std::int64_t crc) {
  if (known_.empty() || !is_crc32(crc)) return false;
  const Entry probe{identity, 0};
  const auto it = std::lower_bound(known_.begin(), known_.end(), probe, by_inode);
  if (it == known_.end() || !(it->identity == identity) || !crc_matches(it->crc, crc)) return false;
  keep(identity, it->crc);
  trusted_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void QuickCheck::keep(const FileIdentity& identity, std::uint32_t crc) {
  std::lock_guard lock(mutex_);
  // Each file is kept once per run; past twice the side file's bound a game this large is read
  // in part on the next run, as the bound says.
  if (kept_.size() < 2 * kMaxEntries) kept_.push_back(Entry{identity, crc});
}

void QuickCheck::keep_written(const std::filesystem::path& path, std::int64_t crc) {
  if (!is_crc32(crc)) return;
  // Written and checked by this run just now: no time at rest is asked for (see at_rest). A
  // write by another program within the same timestamp tick would go unseen; nothing but
  // fileherd writes a variant's files while it holds the variant's lock.
  if (auto identity = identity_at(path)) keep(*identity, static_cast<std::uint32_t>(crc));
}

Status<Error> QuickCheck::write(const std::filesystem::path& side_file,
                                std::string_view version) const {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mutex_);
    entries = kept_;
  }
  // A link in its place is replaced, as it is not followed when the side file is read.
  return replace_file(side_file, encode(std::move(entries), version), false);
}

std::string QuickCheck::encode(std::vector<Entry> entries, std::string_view version) {
  std::stable_sort(entries.begin(), entries.end(), by_inode);
  // One entry per file, the last one kept: a file removed and written anew may get the inode
  // back. A file kept twice with one identity and two CRCs has changed between the two looks
  // without its identity showing it (a write within one tick): it is kept with neither.
  std::vector<Entry> unique;
  unique.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t j = i + 1;
    while (j < entries.size() && key_of(entries[j].identity) == key_of(entries[i].identity)) ++j;
    const Entry& last = entries[j - 1];
    bool agree = true;
    for (std::size_t k = i; k < j; ++k)
      agree = agree && !(entries[k].identity == last.identity && entries[k].crc != last.crc);
    if (agree && unique.size() < kMaxEntries) unique.push_back(last);
    i = j;
  }
  if (version.size() > kMaxVersion) unique.clear();

  std::string body(version.substr(0, std::min(version.size(), kMaxVersion)));
  body.reserve(body.size() + unique.size() * sizeof(RawEntry));
  for (const Entry& e : unique) {
    const RawEntry raw{e.identity.device,
                       e.identity.inode,
                       e.identity.size,
                       e.identity.mtime_ns,
                       e.identity.ctime_ns,
                       e.identity.mode,
                       e.crc};
    body.append(reinterpret_cast<const char*>(&raw), sizeof raw);
  }
  Header header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.byte_order = kByteOrder;
  header.version_size = static_cast<std::uint32_t>(std::min(version.size(), kMaxVersion));
  header.count = unique.size();
  header.crc = crc_of_bytes(body);
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  bytes += body;
  return bytes;
}

std::optional<std::vector<QuickCheck::Entry>> QuickCheck::decode(std::string_view bytes,
                                                                 std::string_view version) {
  Header header;
  if (bytes.size() < sizeof header) return std::nullopt;
  std::memcpy(&header, bytes.data(), sizeof header);
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0 || header.byte_order != kByteOrder ||
      header.reserved != 0 || header.version_size > kMaxVersion || header.count > kMaxEntries)
    return std::nullopt;
  const std::string_view body = bytes.substr(sizeof header);
  if (body.size() != header.version_size + header.count * sizeof(RawEntry)) return std::nullopt;
  if (body.substr(0, header.version_size) != version || crc_of_bytes(body) != header.crc)
    return std::nullopt;
  std::vector<Entry> entries;
  entries.reserve(header.count);
  for (std::size_t i = 0; i < header.count; ++i) {
    RawEntry raw;
    std::memcpy(&raw, body.data() + header.version_size + i * sizeof raw, sizeof raw);
    Entry entry{FileIdentity{raw.device, raw.inode, raw.size, raw.mtime_ns, raw.ctime_ns, raw.mode},
                raw.crc};
    // Written sorted, one entry per file: anything else was not written by us.
    if (!entries.empty() && !by_inode(entries.back(), entry)) return std::nullopt;
    entries.push_back(entry);
  }
  return entries;
}

}  // namespace fileherd
