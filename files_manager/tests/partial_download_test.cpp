// The resume decisions and the partial folder (client/partial_download).
#include "partial_download.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "test_support.hpp"

namespace fileherd {
namespace {

using fileherd::testing::read_file;
using fileherd::testing::TempDir;
using fileherd::testing::write_file;
namespace http = platform::http;

// Covers how an interrupted download is taken up again. A side record next to the kept bytes ties
// them to one file record and to the validator the server gave. From these resume_point picks the
// offset to ask for, judge_head decides from the response head whether to append, start over or
// give up, and keeps_bytes says whether a failed attempt leaves anything worth keeping.
// PartialFolder holds the files on disk and clears away what cannot be a partial. The first four
// tests work on plain values, the last two on a temporary folder.
GameFile record(std::int64_t size, std::int64_t crc) {
  GameFile file;
  file.path = "/data/x.bin";
  file.destination = "/data/x.bin";
  file.uncompressed_size = size;
  file.uncompressed_crc32 = crc;
  return file;
}

TEST(PartialDownloadTest, ResumePointFromTheRecordTheKeptBytesAndTheSideRecord) {
  const GameFile file = record(100, 7);
  const std::string ours = side_record_of(file, "\"v1\"");
  // Differs from ours in the checksum alone (8 for 7), so a file of the same path and size but
  // with other contents must not be continued.
  const std::string another = side_record_of(record(100, 8), "\"v1\"");
  struct Case {
    const char* name;
    GameFile file;
    PartialOnDisk on_disk;
    std::optional<std::uint64_t> offset;
  };
  GameFile unsized = file;
  // Without a size there is no telling whether 40 kept bytes are a part of the file or already too
  // many.
  unsized.uncompressed_size.reset();
  for (const Case& c : {
           // The one case that resumes: 40 of 100 bytes and a side record that fits. The cases
           // below change one thing each and must start from byte 0, including a partial of
           // exactly 100 bytes, which leaves nothing to ask for.
           Case{"kept bytes of this record", file, {true, 40, ours}, 40},
           Case{"nothing kept", file, {false, 0, ours}, std::nullopt},
           Case{"an empty partial", file, {true, 0, ours}, std::nullopt},
           Case{"as long as the whole file", file, {true, 100, ours}, std::nullopt},
           Case{"longer than the whole file", file, {true, 150, ours}, std::nullopt},
           Case{"no side record", file, {true, 40, std::nullopt}, std::nullopt},
           Case{"another record's side record", file, {true, 40, another}, std::nullopt},
           Case{"no validator",
                file,
                {true, 40, ours.substr(0, ours.find("validator"))},
                std::nullopt},
           Case{"an empty validator", file, {true, 40, side_record_of(file, "")}, std::nullopt},
           Case{"a validator over two lines",
                file,
                {true, 40, side_record_of(file, "a\nb")},
                std::nullopt},
           Case{"a record without a size",
                unsized,
                {true, 40, side_record_of(unsized, "v")},
                std::nullopt},
       }) {
    auto point = resume_point(c.file, c.on_disk);
    // ASSERT, because the values are compared next and both sides must agree on whether there is
    // an offset.
    ASSERT_EQ(point.has_value(), c.offset.has_value()) << c.name;
    if (point) {
      EXPECT_EQ(point->offset, *c.offset) << c.name;
      EXPECT_EQ(point->validator, "\"v1\"") << c.name;
    }
  }
}

TEST(PartialDownloadTest, WhatAResponseHeadMeansForTheKeptBytes) {
  const ResumePoint at40{40, "\"v1\""};
  // Builds a response head from the parts that matter here. An empty range_start stands for a
  // response without a usable Content-Range.
  auto head = [](long status, std::optional<std::uint64_t> length,
                 std::optional<std::uint64_t> range_start, std::string type = {}) {
    http::Head h;
    h.status = status;
    h.content_length = length;
    h.range_start = range_start;
    h.content_type = std::move(type);
    return h;
  };
  struct Case {
    const char* name;
    http::Head head;
    std::optional<ResumePoint> resume;
    HeadVerdict verdict;
  };
  for (const Case& c : {
           // 60 bytes from offset 40 complete the file of 100. A 206 with no start, or with a
           // start of 30, would put bytes in the wrong place if appended. The multipart case in
           // capitals does carry the right start, so it is refused for its type alone, whatever
           // the case of its letters.
           Case{"the rest", head(206, 60, 40), at40, HeadVerdict::Append},
           Case{"the whole file again", head(200, 100, std::nullopt), at40, HeadVerdict::Restart},
           Case{"the whole file, nothing kept", head(200, 100, std::nullopt), std::nullopt,
                HeadVerdict::Restart},
           Case{"no Content-Range", head(206, 60, std::nullopt), at40, HeadVerdict::Unusable},
           Case{"another start", head(206, 70, 30), at40, HeadVerdict::Unusable},
           Case{"several ranges", head(206, 300, std::nullopt, "multipart/byteranges; boundary=x"),
                at40, HeadVerdict::Unusable},
           Case{"several ranges, said in capitals",
                head(206, 300, 40, "Multipart/Byteranges; boundary=x"), at40,
                HeadVerdict::Unusable},
           Case{"a 206 nobody asked for", head(206, 60, 40), std::nullopt, HeadVerdict::BadStatus},
           Case{"not found", head(404, 10, std::nullopt), at40, HeadVerdict::BadStatus},
           Case{"a range the server cannot give", head(416, 0, std::nullopt), at40,
                HeadVerdict::BadStatus},
           Case{"no length", head(200, std::nullopt, std::nullopt), at40, HeadVerdict::NoLength},
           Case{"the rest without a length", head(206, std::nullopt, 40), at40,
                HeadVerdict::NoLength},
       })
    EXPECT_EQ(judge_head(c.head, c.resume), c.verdict) << c.name;
}

TEST(PartialDownloadTest, ValidatorIsAStrongETagElseLastModified) {
  http::Head head;
  head.etag = "\"abc\"";
  head.last_modified = "Mon, 21 Dec 2026 09:00:00 GMT";
  EXPECT_EQ(validator_of(head), "\"abc\"");
  // The W/ prefix marks a weak ETag, which promises equal meaning but not equal bytes. Joining old
  // and new bytes needs the latter, so the date is used.
  head.etag = "W/\"abc\"";
  EXPECT_EQ(validator_of(head), "Mon, 21 Dec 2026 09:00:00 GMT");
  // With neither left the validator is empty, and resume_point refuses a side record with an empty
  // validator.
  head.last_modified.clear();
  EXPECT_EQ(validator_of(head), "");
}

TEST(PartialDownloadTest, AFailedAttemptKeepsItsBytesOnlyWhenTheTransferCutThemShort) {
  struct Case {
    const char* name;
    FailedAttempt attempt;
    bool keeps;
  };
  for (const Case& c : {
           // The fields are whether the transfer itself broke off, the bytes received and the size
           // declared. 100 of 100 is still kept, 101 of 100 shows that the bytes cannot be
           // trusted, and a declared size of 0 leaves nothing to compare with.
           Case{"cut short", {true, 40, 100}, true},
           Case{"cut short at the declared size", {true, 100, 100}, true},
           Case{"longer than declared", {true, 101, 100}, false},
           Case{"no declared size", {true, 40, 0}, false},
           Case{"our own failure (a write)", {false, 40, 100}, false},
       })
    EXPECT_EQ(keeps_bytes(c.attempt), c.keeps) << c.name;
}

// What is at a partial's place is looked at without following anything: a directory, a link or
// a FIFO there goes (and the download starts from byte 0), and so does a side record too large
// to be ours, which is never read whole.
TEST(PartialDownloadTest, TheFolderRemovesWhatCannotBeAPartialAndForgetsLargeSideRecords) {
  TempDir tmp;
  auto folder = PartialFolder::open(tmp / "live.partial");
  ASSERT_TRUE(folder);
  // Lies outside the partial folder and is the target of the links below. If look or the removal
  // followed a link, this file would be changed or gone.
  write_file(tmp / "outside" / "keep.bin", "keep");
  const std::string name = partial_name(tmp / "live" / "temp" / "x.bin");
  EXPECT_EQ(name.size(), 16u);
  const auto part = tmp / "live.partial" / name;
  const auto about = tmp / "live.partial" / side_record_name(name);
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  for (const Case& c : {
           // Needs a recursive removal, as the directory is not empty.
           Case{"a directory", [&] { write_file(part / "inner", "x"); }},
           Case{"a link to a directory",
                [&] { std::filesystem::create_directory_symlink(tmp / "outside", part); }},
           Case{"a link to a file",
                [&] { std::filesystem::create_symlink(tmp / "outside" / "keep.bin", part); }},
           Case{"a FIFO", [&] { ASSERT_EQ(::mkfifo(part.c_str(), 0666), 0); }},
       }) {
    // Planting relies on the case before having left the place free: creating a link or a FIFO
    // fails where something already exists.
    c.plant();
    // Opening a FIFO to read it waits for a writer, so a look that simply opened the path would
    // hang in the last case.
    const PartialOnDisk on_disk = folder->look(name);
    EXPECT_FALSE(on_disk.regular) << c.name;
    // symlink_status reports on the link itself. Plain exists would follow it and miss a link left
    // behind with its target gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(part))) << c.name;
    EXPECT_EQ(read_file(tmp / "outside" / "keep.bin"), "keep") << c.name;
  }

  write_file(part, "0123");
  // Exactly at the limit the side record is still read in full. The limit is the largest size
  // allowed, not the first one refused.
  write_file(about, std::string(kSideRecordLimit, 'x'));
  PartialOnDisk on_disk = folder->look(name);
  EXPECT_TRUE(on_disk.regular);
  EXPECT_EQ(on_disk.size, 4u);
  EXPECT_EQ(on_disk.side_record, std::string(kSideRecordLimit, 'x'));
  // A sparse side record of 1 GiB: one read past the limit says enough.
  {
    write_file(about, "");
    ASSERT_EQ(::truncate(about.c_str(), off_t{1} << 30), 0);
  }
  on_disk = folder->look(name);
  EXPECT_FALSE(on_disk.side_record);
  EXPECT_FALSE(std::filesystem::exists(about));
  // Losing the side record does not remove the partial. Its bytes are still there, though
  // resume_point gives no offset without a side record.
  EXPECT_TRUE(on_disk.regular);
}

// The folder itself: whatever is at its place that is not a directory goes, never followed.
TEST(PartialDownloadTest, AFolderPlaceTakenByALinkOrAFileIsReplaced) {
  TempDir tmp;
  write_file(tmp / "outside" / "keep.bin", "keep");
  // If open accepted the link as a directory, partials would be written into the folder it points
  // to.
  std::filesystem::create_directory_symlink(tmp / "outside", tmp / "live.partial");
  auto folder = PartialFolder::open(tmp / "live.partial");
  ASSERT_TRUE(folder);
  // Checked without following links, since a link to a directory would pass a plain is_directory.
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(tmp / "live.partial")));
  EXPECT_EQ(read_file(tmp / "outside" / "keep.bin"), "keep");
  // remove takes away an empty directory only, so this also relies on open having put nothing into
  // the new folder.
  std::filesystem::remove(tmp / "live.partial");
  write_file(tmp / "live.partial", "a file");
  folder = PartialFolder::open(tmp / "live.partial");
  ASSERT_TRUE(folder);
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "live.partial"));
}

}  // namespace
}  // namespace fileherd
