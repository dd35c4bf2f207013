// One file of a build folder as the publisher turns it into what the endpoint serves, and the
// names it accepts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <functional>
#include <random>
#include <string>

#include "archive_read.hpp"
#include "names.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/zip_archive.hpp"
#include "produce.hpp"
#include "scan.hpp"
#include "test_support.hpp"

namespace fileherd::publish {
namespace {

using testing::TempDir;

// The fixed seed makes every call return the same stream, so a shorter result is a prefix of a
// longer one. Random bytes give deflate nothing to shorten, which is what the incompressible cases
// rely on.
std::string noise(std::size_t size) {
  std::mt19937 rng(11);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// The result refers into `tree`, so the caller has to keep the tree alive while it uses the file.
const SourceFile& only_file(const BuildTree& tree) {
  EXPECT_EQ(tree.files.size(), 1u);
  return tree.files.front();
}

// Checks both halves of the result: the fields of the record, and the bytes left under the staging
// folder at the path that record names.
TEST(PublishProduce, ArchiveWhenItSavesATenthOrKeepsAMode) {
  struct Case {
    const char* what;
    std::string data;
    bool executable;
    bool zipped;
  };
  // The two noise cases hold identical bytes and differ only in the executable bit, so that bit
  // alone turns the second into an archive. An empty file has nothing to save and stays plain.
  const Case cases[] = {
      {"compressible", std::string(100000, 'a'), false, true},
      {"incompressible", noise(100000), false, false},
      {"incompressible executable", noise(100000), true, true},
      {"empty", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir build, staging;
    testing::write_file(build / "data/file.bin", c.data);
    if (c.executable)
      std::filesystem::permissions(build / "data/file.bin", std::filesystem::perms::owner_all);
    auto tree = scan_build(build.path(), {});
    ASSERT_TRUE(tree.ok()) << tree.error().long_form();
    auto produced = produce_file(build.path(), only_file(*tree), staging.path(), nullptr, {});
    ASSERT_TRUE(produced.ok()) << produced.error().error.long_form();
    const GameFile& record = produced->record;
    EXPECT_EQ(record.destination, "/data/file.bin");
    EXPECT_EQ(record.uncompress, c.zipped);
    EXPECT_EQ(record.uncompressed_crc32, testing::crc_of(c.data));
    EXPECT_EQ(record.uncompressed_size, static_cast<std::int64_t>(c.data.size()));
    // On disk the executable has only the owner's bits (0700), yet 0755 is expected: the record
    // does not copy the disk's permission bits.
    EXPECT_EQ(record.mode, c.executable ? 0755 : 0644);
    // Record paths start with a slash. Dropping it makes the path relative, so it can be joined
    // below the staging folder.
    const auto published = staging / std::string(record.path.view().substr(1));
    if (c.zipped) {
      EXPECT_EQ(record.path, "/data/file.bin.zip");
      // Compressed CRC and size describe the whole archive file as served, headers included, not
      // just the deflated data inside it.
      EXPECT_EQ(record.compressed_crc32, testing::crc_of_file(published));
      EXPECT_EQ(record.compressed_size,
                static_cast<std::int64_t>(std::filesystem::file_size(published)));
      auto unpacked = unpack_only_entry(published, staging / "unpacked");
      ASSERT_TRUE(unpacked.ok()) << unpacked.error().message();
      EXPECT_EQ(testing::read_file(staging / "unpacked"), c.data);
    } else {
      EXPECT_EQ(record.path, "/data/file.bin");
      EXPECT_FALSE(record.compressed_crc32.has_value());
      EXPECT_EQ(testing::read_file(published), c.data);
    }
    // The content hash that lets a later release reuse the file is the file's own.
    auto sum = platform::process::run("/usr/bin/sha256sum", {(build / "data/file.bin").string()});
    ASSERT_TRUE(sum.ok());
    // sha256sum prints the digest first and the file name after it; 256 bits make 64 hex digits,
    // so the cut leaves the digest alone.
    EXPECT_EQ(produced->sha256, sum->standard_output.substr(0, 64));
  }
}

// Large files are judged from a sample before they are deflated; for ordinary data the sample
// decides as deflating the whole file would (zlib's own whole deflate, in the test, says which),
// and a file that does not shrink is read once, never deflated whole.
TEST(PublishProduce, TheSampleDecidesAsTheWholeDeflateWouldForOrdinaryData) {
  constexpr std::size_t kSize = 6 << 20;
  // Whole lines are added until the size is reached or passed, then the last one is cut, so the
  // result has exactly `size` bytes.
  auto words = [](std::size_t size) {
    std::mt19937 rng(5);
    std::string out;
    while (out.size() < size) out += "quest" + std::to_string(rng() % 500) + " of the mere\n";
    out.resize(size);
    return out;
  };
  auto mixed = [&](std::size_t size) {
    std::mt19937 rng(6);
    std::string out;
    while (out.size() < size) {
      // Pieces run from 4096 to 65535 bytes (4096 + 61439), so text and noise alternate at random
      // within the file, and one place in it says little about the rest.
      const std::size_t n = 4096 + rng() % 61440;
      out += rng() % 2 ? words(n) : noise(n);
    }
    out.resize(size);
    return out;
  };
  // All the zeros form one run at the end: a share of 0.2 gives 1258291 zeros after 5033165 bytes
  // of noise. A sample taken only from the front would miss them.
  auto noise_with_zeros = [](double share) {
    const auto zeros = static_cast<std::size_t>(share * kSize);
    return noise(kSize - zeros) + std::string(zeros, '\0');
  };
  struct Case {
    const char* what;
    std::string data;
    bool executable;
  };
  // No expected outcome is listed here, as there is for the small files; it is computed for each
  // case by deflating the data whole.
  const Case cases[] = {
      {"word text", words(kSize), false},
      {"noise", noise(kSize), false},
      {"mixed text and noise", mixed(kSize), false},
      {"noise, a fifth zeros", noise_with_zeros(0.2), false},
      {"noise, 2% zeros", noise_with_zeros(0.02), false},
      {"noise executable", noise(kSize), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // compressBound gives the worst-case size, so compress2 cannot run out of room even on noise.
    // `whole_size` goes in as the capacity and comes back as the bytes used.
    std::vector<Bytef> whole(compressBound(static_cast<uLong>(c.data.size())));
    uLongf whole_size = whole.size();
    ASSERT_EQ(compress2(whole.data(), &whole_size, reinterpret_cast<const Bytef*>(c.data.data()),
                        static_cast<uLong>(c.data.size()), 6),
              Z_OK);
    // Uses the publisher's own constant, so the expectation follows if the share changes. A result
    // exactly at the share counts as saving enough.
    const bool saves_a_tenth = static_cast<double>(whole_size) <= kArchiveShare * kSize;
    TempDir build, staging;
    testing::write_file(build / "data/file.bin", c.data);
    if (c.executable)
      std::filesystem::permissions(build / "data/file.bin", std::filesystem::perms::owner_all);
    auto tree = scan_build(build.path(), {});
    ASSERT_TRUE(tree.ok()) << tree.error().long_form();
    ReadCounters counters;
    auto produced = produce_file(build.path(), only_file(*tree), staging.path(), nullptr,
                                 {.counters = &counters});
    ASSERT_TRUE(produced.ok()) << produced.error().error.long_form();
    EXPECT_EQ(produced->record.uncompress, saves_a_tenth || c.executable);
    EXPECT_EQ(produced->record.uncompressed_crc32, testing::crc_of(c.data));
    // The sample counts as part of the one pass: reading its bytes a second time would push the
    // total above kSize.
    EXPECT_EQ(counters.read.load(), kSize);
    const auto published = staging / std::string(produced->record.path.view().substr(1));
    if (!produced->record.uncompress) {
      // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data, as
      // EXPECT_EQ would.
      EXPECT_TRUE(testing::read_file(published) == c.data);
      EXPECT_EQ(counters.zipped.load(), 0u) << "deflated before it was copied";
      continue;
    }
    auto fd = platform::fs::open(published, O_RDONLY);
    ASSERT_TRUE(fd.ok());
    auto archive = platform::zip::Archive::read(std::move(*fd));
    ASSERT_TRUE(archive.ok());
    ASSERT_EQ(archive->entries().size(), 1u);
    // A noise executable travels stored, read once.
    EXPECT_EQ(archive->entries()[0].method,
              saves_a_tenth ? platform::codecs::kDeflate : platform::codecs::kStored);
    // Counts the bytes that went into the archive, not those that came out, so it equals kSize for
    // a stored entry as well as for a deflated one.
    EXPECT_EQ(counters.zipped.load(), kSize);
    auto unpacked = unpack_only_entry(published, staging / "unpacked");
    ASSERT_TRUE(unpacked.ok()) << unpacked.error().message();
    EXPECT_TRUE(testing::read_file(staging / "unpacked") == c.data);
  }
}

// Whatever takes the file's place after the scan, the publisher neither hangs on it (a FIFO
// opened for reading waits for a writer) nor publishes it.
TEST(PublishProduce, AFileThatChangesAfterTheScanIsRefused) {
  struct Case {
    const char* what;
    // Runs between the scan and produce_file, so the tree still describes the original regular
    // file of 5000 bytes.
    std::function<void(const std::filesystem::path&)> swap;
  };
  const Case cases[] = {
      {"grown", [](const auto& p) { testing::write_file(p, std::string(5001, 'x')); }},
      {"a FIFO",
       [](const auto& p) {
         std::filesystem::remove(p);
         // A failed ASSERT returns only from this lambda, not from the test; it also needs a
         // function returning void, which the lambda is.
         ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
       }},
      {"a folder",
       [](const auto& p) {
         std::filesystem::remove(p);
         std::filesystem::create_directory(p);
       }},
      {"a link",
       [](const auto& p) {
         // The link's target has the same 5000 bytes as the scanned file, so neither size nor
         // content gives the swap away; only the link itself does.
         testing::write_file(p.parent_path() / "other", std::string(5000, 'x'));
         std::filesystem::remove(p);
         std::filesystem::create_symlink("other", p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir build, staging;
    testing::write_file(build / "a.bin", std::string(5000, 'x'));
    auto tree = scan_build(build.path(), {});
    ASSERT_TRUE(tree.ok());
    c.swap(build / "a.bin");
    auto produced = produce_file(build.path(), only_file(*tree), staging.path(), nullptr, {});
    ASSERT_FALSE(produced.ok());
    EXPECT_EQ(produced.error().code, Code::BuildDirectory);
    // Every kind of swap ends in the same code and message, and the message names the file
    // relative to the build folder.
    EXPECT_EQ(produced.error().error.message(),
              "a.bin changed while it was read; publish a build that is not being written to");
  }
}

TEST(PublishNames, ProblemsAndFolding) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The bytes c2 85 and c2 9f are the control characters U+0085 and U+009F in UTF-8; c2 a0 is
  // U+00A0, just past that range, and passes. A percent sign is refused even where no hex digits
  // follow. For a single component the longest accepted length is 246 bytes.
  const Case cases[] = {
      {"data/level1.bin", true},
      {"caf\xc3\xa9/x", true},
      {"a\\b", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"c1\xc2\x85", false},
      {"c1\xc2\x9f", false},
      {"no-break\xc2\xa0space", true},
      {"a%20b", false},
      {"100%/x", false},
      {"every other printable: !\"#$&'()*+,-.:;<=>?@[]^_`{|}~", true},
      {"a//b", false},
      {"./a", false},
      {"a/../b", false},
      {"\xff\xfe", false},
      {std::string(246, 'n'), true},
      {std::string(247, 'n'), false},
      {std::string(1025, 'n'), false},
  };
  // name_problem returns an optional that holds the problem, so an empty one means the name is
  // accepted.
  for (const Case& c : cases) EXPECT_EQ(!name_problem(c.name).has_value(), c.ok) << c.name;
  EXPECT_EQ(folded("Data/LEVEL1.bin"), folded("data/level1.BIN"));
  EXPECT_EQ(folded("caf\xc3\xa9"), folded("cafe\xcc\x81"));  // precomposed and combining
  // Folding can change the length: the sharp s (c3 9f) becomes "ss". The literal is split because
  // a hex escape takes every hex digit after it, and the final "e" would be read as part of
  // `\x9f`.
  EXPECT_EQ(folded("STRASSE"), folded("stra\xc3\x9f"
                                      "e"));
  EXPECT_NE(folded("a.bin"), folded("b.bin"));
}

// The bundles a refusal suggests for links outside bundles: the folder a link is in, or its
// outermost folder named like a macOS bundle; what the configuration already declares stays,
// unless a suggested folder holds it (bundles do not nest).
TEST(PublishScan, BundlesSuggestedForLinksOutsideBundles) {
  using List = std::vector<std::string>;
  struct Case {
    const char* what;
    List declared, links, expected;
  };
  // Only the folders above a link count, so Tools/Run.app suggests Tools, and the top-level
  // `latest` adds nothing to the declared list. A link at Apps/Helper suggests Apps, which then
  // absorbs the declared Apps/Helper.app. Nesting goes by whole path components: `data` does not
  // hold `database`.
  const Case cases[] = {
      {"plain folder", {}, {"data/alias.bin"}, {"data"}},
      {"deep plain folder", {}, {"a/b/c/link"}, {"a/b/c"}},
      {"macOS bundle",
       {},
       {"Game.app/Contents/Frameworks/E.framework/Versions/Current"},
       {"Game.app"}},
      {"framework outside an app", {}, {"Libs/E.framework/Versions/Current"}, {"Libs/E.framework"}},
      {"suffix alone is no bundle", {}, {".app/x"}, {".app"}},
      {"link named like a bundle", {}, {"Tools/Run.app"}, {"Tools"}},
      {"top-level link", {"QLMClient.app"}, {"latest"}, {"QLMClient.app"}},
      {"declared kept and merged",
       {"QLMClient.app"},
       {"data/a", "data/b", "Plug.bundle/x"},
       {"Plug.bundle", "QLMClient.app", "data"}},
      {"declared inside a suggested folder",
       {"Apps/Helper.app", "QLMClient.app"},
       {"Apps/Helper"},
       {"Apps", "QLMClient.app"}},
      {"sibling with a common prefix", {"data"}, {"database/x"}, {"data", "database"}},
      {"two links, one inside the other's folder", {}, {"a/x", "a/b/y"}, {"a"}},
  };
  // The lists are compared element by element, so order matters too: results are sorted by byte,
  // capitals before small letters, and hold no duplicates, as the two links in `data` show.
  for (const Case& c : cases)
    EXPECT_EQ(bundles_for_links(c.declared, c.links), c.expected) << c.what;
}

}  // namespace
}  // namespace fileherd::publish
