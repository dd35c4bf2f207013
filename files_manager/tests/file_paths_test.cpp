// The places of a record (client/file_paths).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "file.hpp"
#include "platform/log.hpp"
#include "test_support.hpp"
#include "utils.hpp"

namespace fileherd {
namespace {

namespace fs = std::filesystem;

// Leaves the target unset, so the result counts as a full record; a test that needs a patch sets
// target afterwards.
GameFile record(std::string path, std::string destination = {}) {
  GameFile f;
  f.path = path;
  f.destination = destination;
  return f;
}

// A path below the temporary directory "/t" as places_of gives it, without that directory.
fs::path below_temp(const fs::path& path) {
  // The reference stays valid because path outlives it; native() returns the stored string without
  // a copy.
  const std::string& text = path.native();
  // A non-fatal check, since ASSERT_* can't be used in a function that returns a value. The return
  // below therefore has to cope with a text that failed here.
  EXPECT_TRUE(text.starts_with("/t/")) << text;
  // substr throws when it starts past the end, so the start is capped: "/t/c/d.zip" gives
  // "c/d.zip", while a bare "/t" starts at 2 and gives "".
  return text.substr(std::min<std::size_t>(3, text.size()));
}

// Where places_of puts a record's download, relative to the temporary directory.
fs::path download_relative(const GameFile& f) {
  // Fixed short roots are enough, because the result is taken relative to the temporary one. A
  // refused record fails the check below and yields an empty path, so the calling test goes on to
  // its next case.
  auto places = places_of(f, "/i", "/t");
  EXPECT_TRUE(places) << std::string_view(f.path);
  return places ? below_temp(places->download) : fs::path();
}

TEST(FilePathsTest, TrimAbsPath) {
  // Leading slashes go, however many there are. A trailing slash, a leading blank and a backslash
  // are ordinary characters here and stay.
  const std::pair<std::string_view, std::string_view> cases[] = {{"/data/a.bin", "data/a.bin"},
                                                                 {"///data", "data"},
                                                                 {"data/", "data/"},
                                                                 {"///", ""},
                                                                 {"", ""},
                                                                 {" /a", " /a"},
                                                                 {"\\a", "\\a"},
                                                                 {"/a/", "a/"}};
  for (auto [in, out] : cases) EXPECT_EQ(trim_abs_path(in), out) << in;
}

TEST(FilePathsTest, DownloadPathKeepsOnlyTheLastDirectoryLevel) {
  // The file name and the directory right above it survive: "/a/b/c/d.zip" loses "a/b" and becomes
  // "c/d.zip". With no name at all the download is "/t" joined with an empty path, which is "/t/",
  // so it still passes the prefix check in below_temp and comes out empty.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"//data//x.bin.zip", "data/x.bin.zip"},
      {"/a/b/c/d.zip", "c/d.zip"},
      {"/data/x.bin", "data/x.bin"},
      {"/x.bin", "x.bin"},
      {"x.bin", "x.bin"},
      {"", ""},
      {"/", ""}};
  for (auto [in, out] : cases)
    EXPECT_EQ(download_relative(record(std::string(in))), fs::path(out)) << in;
}

// Where a record's download lands (below the temporary directory) and where its file ends up: a
// patch (a record with a target) in the temporary directory, beside its download and without its
// last ".zip"; any other record at its destination below the install directory, however deep.
TEST(FilePathsTest, DownloadAndDestinationPathsOfPatchAndFullRecords) {
  const fs::path install = "/games/q/client", temp = "/games/q/client/temp";
  // One target serves all patch rows: its presence makes a record a patch, and its own paths don't
  // show in the results checked here.
  const auto target =
      std::make_shared<const GameFile>(record("/a/b/c/d.bin.zip", "/PackFiles/a/b/c/d.bin"));
  // file_path is relative to the temporary directory, destination_path is absolute.
  struct Case {
    std::string_view path, destination;
    bool is_patch;
    fs::path file_path, destination_path;
  };
  // In the patch rows the destination column has no effect: "/a/b/c/d.zip" bound for "/data/x.bin"
  // still ends at temp/c/d. The suffix is matched with case, so "x.Zip" keeps it, and it is cut
  // once, so "x.zip.zip" becomes "x.zip". In the full rows it is the other way round: the
  // destination decides, and its leading slashes don't turn it into an absolute path.
  const Case cases[] = {
      {"//data//x.bin.zip", "/data/x.bin", true, "data/x.bin.zip", temp / "data/x.bin"},
      {"/a/b/c/d.zip", "/data/x.bin", true, "c/d.zip", temp / "c/d"},
      {"/a/b/c/d.bin.hdiff.zip", "/x", true, "c/d.bin.hdiff.zip", temp / "c/d.bin.hdiff"},
      {"x.zip.zip", "x", true, "x.zip.zip", temp / "x.zip"},
      {"x.Zip", "/data/x.bin", true, "x.Zip", temp / "x.Zip"},
      {"/x.Zip", "x", true, "x.Zip", temp / "x.Zip"},
      {"/p/s.diff.bsd", "/data/x.bin", true, "p/s.diff.bsd", temp / "p/s.diff.bsd"},
      {"/x.bin", "/x.bin", true, "x.bin", temp / "x.bin"},
      {"", "", true, "", temp / ""},
      {"//data//x.bin.zip", "/data/x.bin", false, "data/x.bin.zip", install / "data/x.bin"},
      {"/a/b/c/d.zip", "/PackFiles/a/b/c/d", false, "c/d.zip", install / "PackFiles/a/b/c/d"},
      {"/whatever/x.zip", "//a/b/c.bin", false, "whatever/x.zip", install / "a/b/c.bin"},
      {"/whatever/x.zip", "a/b/c/d.bin", false, "whatever/x.zip", install / "a/b/c/d.bin"},
      {"/whatever/x.zip", "/QLMClientOSX", false, "whatever/x.zip", install / "QLMClientOSX"},
  };
  for (const Case& c : cases) {
    GameFile f = record(std::string(c.path), std::string(c.destination));
    if (c.is_patch) f.target = target;
    EXPECT_EQ(download_relative(f), c.file_path) << c.path;
    const auto places = places_of(f, install, temp);
    // Fatal, because the next line dereferences places.
    ASSERT_TRUE(places) << c.path;
    EXPECT_EQ(places->destination, c.destination_path) << c.path << (c.is_patch ? " (patch)" : "");
  }
}

// The names by which a patch (two extensions) pairs with its full file (one); the publisher
// names its patches by the same rule, so a mismatch here is a patch that pairs with nothing.
TEST(FilePathsTest, NamesWithoutExtensions) {
  // extensions is an upper limit: cutting stops early once the name has no extension left.
  struct Case {
    std::string_view path;
    int extensions;
    std::string_view name;
  };
  // The last path component is taken first, then suffixes are cut from its end: "/data/x.bin.zip"
  // with 2 goes "x.bin.zip", "x.bin", "x". A leading dot starts a name, not an extension, so
  // ".hidden.zip" with 2 stops at ".hidden". A trailing "/" or "/." is skipped to reach "b", while
  // ".." gives no name. Bytes outside ASCII pass through unchanged.
  const Case cases[] = {
      {"/data/x.bin.zip", 1, "x.bin"},
      {"/data/x.bin.zip", 2, "x"},
      {"/patches/2.4.1/sound.bin.diff.zip", 2, "sound.bin"},
      {"/a/x.tar.gz.diff.patch", 2, "x.tar.gz"},
      {"/a/x.tar.gz.diff.patch", 3, "x.tar"},
      {"//a//b.c.d", 0, "b.c.d"},
      {"//a//b.c.d", 3, "b"},
      {"/data/noext", 2, "noext"},
      {"x", 1, "x"},
      {"/data/.hidden", 1, ".hidden"},
      {"/a/.hidden.zip", 2, ".hidden"},
      {"/a/b/", 1, "b"},
      {"/a/b/.", 1, "b"},
      {"/a/..", 1, ""},
      {"/", 1, ""},
      {"", 0, ""},
      {"/caf\xc3\xa9.bin.zip", 1, "caf\xc3\xa9.bin"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(get_file_name_without_extension(c.path, c.extensions), c.name)
        << c.path << " " << c.extensions;
}

TEST(FilePathsTest, PairingPaths) {
  // An empty full or patch means that the path has no key of that kind.
  struct Case {
    std::string_view path, full, patch;
  };
  // A full file's key is its path less leading slashes and one extension; a patch's key also drops
  // "patches", the directory after it and a second extension. So "/data/x.bin.zip" and
  // "/patches/1.0/data/x.bin.diff.zip" both come to "data/x.bin", which is how they meet. A path
  // under another first directory, or with nothing after the version directory, has no patch key.
  // In "/patches/1.0" the ".0" counts as an extension, hence "patches/1".
  for (auto c :
       {Case{"/data/x.bin.zip", "data/x.bin", ""}, Case{"//data/readme.txt", "data/readme", ""},
        Case{"/patches/1.0/data/x.bin.diff.zip", "patches/1.0/data/x.bin.diff", "data/x.bin"},
        Case{"patches/1.0/data/x.bin.diff.patch", "patches/1.0/data/x.bin.diff", "data/x.bin"},
        Case{"/patches/1.0/x.bin.diff.zip", "patches/1.0/x.bin.diff", "x.bin"},
        Case{"/patches/1.0/tools/run", "patches/1.0/tools/run", "tools/run"},
        Case{"/patches/1.0", "patches/1", ""}, Case{"/patches//x.diff.zip", "patches//x.diff", ""},
        Case{"/p/1.0/x.bin.diff.zip", "p/1.0/x.bin.diff", ""}, Case{"/data/", "", ""},
        Case{"/data/..", "", ""}, Case{"/data/.", "", ""},
        Case{"/data/.hidden", "data/.hidden", ""}, Case{"", "", ""}}) {
    EXPECT_EQ(records::pairing_path(c.path), c.full) << c.path;
    EXPECT_EQ(records::patch_pairing_path(c.path), c.patch) << c.path;
  }
}

TEST(FilePathsTest, UnsafeRecords) {
  EXPECT_TRUE(has_safe_paths(record("/data/x.bin", "/data/x.bin")));
  EXPECT_FALSE(has_safe_paths(record("/data/x.bin", "/../x.bin")));
  // One level down and two up: the path ends above its root although it doesn't begin with "..".
  EXPECT_FALSE(has_safe_paths(record("/data/../../x.bin", "/x.bin")));
  // The explicit length keeps the NUL byte inside the string; built from the bare literal, it
  // would end at "/a" and pass.
  EXPECT_FALSE(has_safe_paths(record("/x.bin", std::string("/a\0b", 4))));
  GameFile p = record("/p/x.bsd", "/x.bin");
  // The patch's own two paths are fine, so the refusal can come only from following target to its
  // destination.
  p.target = std::make_shared<const GameFile>(record("/x.bin", "a/../../x.bin"));
  EXPECT_FALSE(has_safe_paths(p));
}

TEST(FilePathsTest, PlacesOfFullAndPatchRecords) {
  const fs::path install = "/games/q/client", temp = "/games/q/client/temp";
  // The archive carries its own top directory "tree", so it must be unpacked in the parent of the
  // destination, install/data, for its files to land in install/data/tree.
  GameFile archive = record("/data/tree.zip", "/data/tree");
  archive.uncompress = true;
  auto places = places_of(archive, install, temp);
  ASSERT_TRUE(places);
  EXPECT_EQ(places->download, temp / "data/tree.zip");
  EXPECT_EQ(places->destination, install / "data/tree");
  EXPECT_EQ(places->extraction_directory, install / "data");
  EXPECT_TRUE(places->patch_output.empty());
  EXPECT_TRUE(places->patch_target.empty());

  // Download, unpacked patch and patched output share temp/2.4; patch_target alone points into the
  // install directory, at the target's destination. Output and target are thus different files,
  // and the patch's own destination appears in none of the places.
  GameFile patch = record("/patches/2.4/sound.bin.diff.zip", "/data/sound.bin.diff");
  patch.target = std::make_shared<const GameFile>(record("/data/sound.bin", "/data/sound.bin"));
  places = places_of(patch, install, temp);
  ASSERT_TRUE(places);
  EXPECT_EQ(places->download, temp / "2.4/sound.bin.diff.zip");
  EXPECT_EQ(places->destination, temp / "2.4/sound.bin.diff");
  EXPECT_EQ(places->extraction_directory, temp / "2.4");
  EXPECT_EQ(places->patch_output, temp / "2.4/sound.bin");
  EXPECT_EQ(places->patch_target, install / "data/sound.bin");
}

TEST(FilePathsTest, RecordsWhoseDownloadPathsCollideGetTheirWholePath) {
  const fs::path install = "/games/q/client", temp = "/games/q/client/temp";
  // The first three shorten to "common/x.bin" once letter case is ignored; the fourth shortens to
  // "other/x.bin", which nobody else uses, and so keeps its short path.
  std::vector<GameFile> files = {record("/a/common/x.bin", "/a/x.bin"),
                                 record("/b/common/x.bin", "/b/x.bin"),
                                 record("/B/Common/X.bin", "/c/x.bin"),  // a case-folding disk
                                 record("/c/other/x.bin", "/d/x.bin")};
  GameFile patch = record("/patches/common/x.bin", "/p/x.bin.diff");
  // make_shared copies the record, so the target doesn't depend on where the vector keeps its
  // elements.
  patch.target = std::make_shared<const GameFile>(files[0]);
  files.push_back(patch);
  // A patch archive unpacks beside its download, where another record downloads.
  GameFile zipped = record("/patches/unpacked/y.bin.zip", "/p/y.bin.diff");
  zipped.target = std::make_shared<const GameFile>(files[0]);
  files.push_back(zipped);
  files.push_back(record("/data/unpacked/y.bin", "/y.bin"));
  // Pointers are taken after the last push_back, since a growing vector moves its elements. The
  // marks are set through them in the records themselves, where places_of reads them below.
  std::vector<GameFile*> pointers;
  for (auto& f : files) pointers.push_back(&f);
  mark_shared_download_paths(pointers);

  struct Case {
    std::size_t index;
    fs::path download;
  };
  for (auto [index, download] :
       {Case{0, temp / "a/common/x.bin"}, Case{1, temp / "b/common/x.bin"},
        Case{2, temp / "B/Common/X.bin"}, Case{3, temp / "other/x.bin"},
        Case{4, temp / "patches/common/x.bin"}, Case{5, temp / "patches/unpacked/y.bin.zip"},
        Case{6, temp / "data/unpacked/y.bin"}}) {
    auto places = places_of(files[index], install, temp);
    ASSERT_TRUE(places) << index;
    EXPECT_EQ(places->download, download) << index;
  }
  // A colliding patch archive unpacks at its whole path too, less ".zip".
  EXPECT_EQ(places_of(files[5], install, temp)->destination, temp / "patches/unpacked/y.bin");
}

// Many records drawn from a few names, so that keys meet often: each is marked exactly when
// another record has one of its keys (its download path, or where a patch archive unpacks),
// letters compared without case. The reference counts every key in a map.
TEST(FilePathsTest, SharedDownloadPathsAgreeWithACountOfEveryKey) {
  // Three of the four directories shorten to "a" without case, so "/c/a/f7.bin", "/A/f7.BIN" and a
  // patch "/a/f7.bin.zip" that unpacks all share the key "a/f7.bin".
  const std::vector<std::string> dirs = {"a", "A", "b", "c/a"},
                                 kinds = {".bin", ".BIN", ".bin.zip"};
  // A constant seed, so that a failure can be met again on the next run.
  std::mt19937 random(20);
  auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  auto full = std::make_shared<const GameFile>(record("/data/x.bin", "/x.bin"));
  std::vector<GameFile> files;
  for (int i = 0; i < 400; ++i) {
    const std::string name = "f" + std::to_string(random() % 300) + pick(kinds);
    // Destinations are numbered and so differ from record to record; whatever collides does so in
    // the temporary directory.
    GameFile f = record("/" + pick(dirs) + "/" + name, "/d" + std::to_string(i));
    if (random() % 3 == 0) f.target = full;
    files.push_back(f);
  }
  auto fold = [](std::string key) {
    // The cast matters: tolower is undefined for a negative value other than EOF, which a plain
    // char may hold.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
  };
  auto keys_of = [&](const GameFile& f) {
    // Without the flag mark_shared_download_paths sets: the one-level forms it compares.
    GameFile unmarked = f;
    unmarked.shared_download_path = false;
    // A set, because a patch without ".zip" downloads and unpacks at the same path. Counted twice,
    // that key would make the record seem to share with itself.
    std::set<std::string> keys = {fold(download_relative(unmarked).native())};
    // A full record has no second key: its destination lies under "/i", outside the temporary
    // directory.
    if (f.target)
      keys.insert(fold(below_temp(places_of(unmarked, "/i", "/t")->destination).native()));
    return keys;
  };
  std::map<std::string, int> users;
  for (const GameFile& f : files)
    for (const std::string& key : keys_of(f)) ++users[key];

  std::vector<GameFile*> pointers;
  for (auto& f : files) pointers.push_back(&f);
  mark_shared_download_paths(pointers);
  std::size_t marked = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    bool expected = false;
    GameFile unmarked = files[i];
    unmarked.shared_download_path = false;
    // A count of one is the record's own use; two or more means that another record has the key.
    for (const std::string& key : keys_of(unmarked)) expected = expected || users[key] > 1;
    EXPECT_EQ(files[i].shared_download_path, expected) << i << " " << files[i].path;
    marked += files[i].shared_download_path;
  }
  // Both outcomes must occur in the sample, or the comparison above would have tested just one of
  // them.
  EXPECT_GT(marked, 0u);
  EXPECT_LT(marked, files.size());
}

TEST(FilePathsTest, PlacesOfUnsafeRecordsAreNone) {
  const fs::path install = "/games/q/client", temp = "/games/q/client/temp";
  struct Case {
    // Owning strings, because one row is built from a temporary std::string that a view would
    // outlive.
    std::string path, destination, target_destination;  // no target when the last is empty
  };
  // Each row breaks a single path: the destination, the record's path or, in the fifth row, the
  // target's destination alone. The result is an empty optional, not a partly filled one.
  for (const Case& c : std::vector<Case>{
           {"/data/x.bin", "/../x.bin", ""},
           {"/data/../../x.bin", "/x.bin", ""},
           {"/x.bin", std::string("/a\0b", 4), ""},
           {"/x.bin", "data/../../x.bin", ""},
           {"/p/x.bsd", "/x.bin", "a/../../x.bin"},
           {"/p/../../x.bsd", "/x.bin", "/x.bin"},
       }) {
    GameFile f = record(c.path, c.destination);
    if (!c.target_destination.empty())
      f.target = std::make_shared<const GameFile>(record("/x.bin", c.target_destination));
    EXPECT_FALSE(places_of(f, install, temp)) << c.path << " " << c.destination;
  }
}

// Gives each test a real directory tree, root_/client/temp, with the temporary directory inside
// the install directory. root_ lies above both, so a test can place files outside the install
// directory.
class AvailabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    install_ = root_ / "client";
    temp_ = install_ / "temp";
    fs::create_directories(temp_);
  }

  static void write(const fs::path& p, std::string_view data) {
    fileherd::testing::write_file(p, data);
  }
  static std::int64_t crc_of_file(const fs::path& p) { return fileherd::testing::crc_of_file(p); }

  fileherd::testing::TempDir dir_;
  fs::path root_, install_, temp_;
};

TEST_F(AvailabilityTest, InstalledFile) {
  write(install_ / "data/x.bin", "hello");
  GameFile f = record("/data/x.bin", "/data/x.bin");
  const std::int64_t crc = 907060870;  // CRC-32 of "hello"
  EXPECT_TRUE(is_file_available(f, install_, crc));
  EXPECT_FALSE(is_file_available(f, install_, crc + 1));
  // Shifted by 2^32, the expected value keeps its low 32 bits: 907060870 + 4294967296 =
  // 5202028166. The comparison must be made in 64 bits, or this and the next line would match.
  EXPECT_FALSE(is_file_available(f, install_, crc - (std::int64_t{1} << 32)));
  EXPECT_FALSE(is_file_available(f, install_, crc + (std::int64_t{1} << 32)));
  EXPECT_FALSE(is_file_available(record("/d", "/data"), install_, 0));  // a directory
  write(install_ / "empty", "");
  // CRC-32 of no bytes is 0, so 0 is a real expected value. The directory above and the missing
  // file below are checked with it too, and must not pass for an empty file.
  EXPECT_TRUE(is_file_available(record("/empty", "empty"), install_, 0));
  EXPECT_FALSE(is_file_available(record("/missing", "missing"), install_, 0));
  // A record that reaches out of the install directory is not read, even where a matching file
  // lies: install_/../data/x.bin is root_/data/x.bin.
  write(root_ / "data/x.bin", "hello");
  // The CRC is the right one for the file out there, so the path is the sole ground for refusal.
  EXPECT_FALSE(is_file_available(record("/data/x.bin", "/../data/x.bin"), install_, crc));
}

// The update planner's memo gets the CRC of every installed file that was read and differs, and
// nothing else.
TEST_F(AvailabilityTest, MemoKeepsTheCrcsOfOutdatedFilesOnly) {
  write(install_ / "data/x.bin", "hello");
  write(install_ / "data/y.bin", "hello");
  const std::int64_t crc = 907060870;  // CRC-32 of "hello"
  CrcMemo memo;
  // The expected value is off by one, which forces a mismatch; the memo must then hold the CRC
  // that was read, not the one asked for.
  EXPECT_FALSE(is_file_available(record("/data/x.bin", "/data/x.bin"), install_, crc + 1, &memo));
  EXPECT_TRUE(is_file_available(record("/data/y.bin", "/data/y.bin"), install_, crc, &memo));
  EXPECT_FALSE(is_file_available(record("/data/z.bin", "/data/z.bin"), install_, crc, &memo));
  // No CRC-32 is negative, so nothing on disk can match -1, and y.bin still gets no entry in the
  // memo.
  EXPECT_FALSE(is_file_available(record("/data/y.bin", "/data/y.bin"), install_, -1, &memo));
  EXPECT_EQ(memo.find(install_ / "data/x.bin"), std::optional<std::uint32_t>(crc));
  EXPECT_EQ(memo.find(install_ / "data/y.bin"), std::nullopt) << "a match, or a CRC never read";
  EXPECT_EQ(memo.find(install_ / "data/z.bin"), std::nullopt);
}

TEST_F(AvailabilityTest, KeptTreeArchiveOneLevelDown) {
  // Install leaves /data/tree.zip at temp/data/tree.zip and extracts it into install/data.
  fs::path src = root_ / "src";
  write(src / "tree/a.txt", "a");
  write(src / "tree/sub/b.txt", "bb");
  // zip doesn't create the directory its archive goes into.
  fs::create_directories(temp_ / "data");
  // The cd makes entry names start at "tree/", so that they resolve against install/data. The test
  // needs a zip program on the PATH.
  std::string cmd =
      "cd " + src.string() + " && zip -q -r " + (temp_ / "data/tree.zip").string() + " tree";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // A recursive copy creates "tree" itself but not its missing parents.
  fs::create_directories(install_ / "data");
  fs::copy(src / "tree", install_ / "data/tree", fs::copy_options::recursive);
  GameFile f = record("/data/tree.zip", "/data/tree");
  std::int64_t crc = crc_of_file(temp_ / "data/tree.zip");
  ASSERT_GE(crc, 0);

  platform::log::Capture capture(platform::log::Level::Warn);
  // Two things must hold: the kept archive has the expected CRC, and the extracted files on disk
  // agree with its entries. The checks below break one at a time.
  EXPECT_TRUE(is_archive_available(f, install_, temp_, crc));
  // The same tree named through "..": refused without a look.
  EXPECT_FALSE(
      is_archive_available(record("/data/tree.zip", "/../client/data/tree"), install_, temp_, crc));
  EXPECT_FALSE(is_archive_available(f, install_, temp_, crc + 1));
  write(install_ / "data/tree/sub/b.txt", "changed");
  EXPECT_FALSE(is_archive_available(f, install_, temp_, crc));
  // Restored first, so that the missing a.txt is the one difference left.
  write(install_ / "data/tree/sub/b.txt", "bb");
  fs::remove(install_ / "data/tree/a.txt");
  EXPECT_FALSE(is_archive_available(f, install_, temp_, crc));
  // One warning per failed check, naming the first bad entry.
  auto warnings = capture.messages();
  // Four checks failed, yet two warnings are expected: the refused path and the wrong archive CRC
  // add none at this level, while the changed and the removed file add one each, in that order.
  ASSERT_EQ(warnings.size(), 2u);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(warnings[0].rfind("CRC mismatch for: ", 0), 0u) << warnings[0];
  EXPECT_EQ(warnings[1].rfind("File does not exist: ", 0), 0u) << warnings[1];
}

}  // namespace
}  // namespace fileherd
