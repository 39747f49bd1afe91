/*
 * Exercises zip::Archive against archives assembled byte by byte with the ZipTestSupport helpers.
 * The tests cover finding the end record, listing entries, reading data descriptors, iterator
 * lifetime and the creation modes. Each test writes into its own scratch directory and opens files
 * with read access through open. Listings are compared as ordered path vectors built by names. A
 * failure to open shows up as a null result from Archive::make, which the expectations test
 * directly.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "ZipTestSupport.hpp"
#include "zip/Archive.hpp"

using namespace ziptest;
using zip::Archive;
using ziptest::RawEntry;

namespace {

std::vector<std::string> names(const std::shared_ptr<Archive>& archive) {
  std::vector<std::string> list;
  // Keeps the order entries() yields, so each comparison checks order as well as content.
  for (const auto& e : archive->entries()) list.push_back(e.path());
  return list;
}

std::shared_ptr<Archive> open(const platform::URL& url) { return Archive::make(url, Archive::AccessMode::read); }

std::size_t openDescriptors() {
  // Counts the entries under /proc/self/fd, so this needs procfs; the iterator's own descriptor is
  // counted in both measurements alike.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

}  // namespace


TEST(Archive, OpensByTheLastRecordAndRefusesWhatIsNoArchive) {
  fs::path dir = scratchDirectory();
  // A default end record alone is the smallest archive the test expects to open: no entries, no
  // comment.
  Data emptyRecord = zip::EndOfCentralDirectoryRecord{}.data();
  auto empty = open(writeArchive(dir, "empty.zip", emptyRecord));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries().empty());

  // One byte short, the record cannot be parsed; 1000 bytes of 'x' hold no signature; the missing
  // file cannot be opened.
  EXPECT_FALSE(open(writeArchive(dir, "short.zip", Data(emptyRecord.begin(), emptyRecord.end() - 1))));
  EXPECT_FALSE(open(writeArchive(dir, "none.zip", Data(1000, 'x'))));
  EXPECT_FALSE(open(platform::URL::fileURL((dir / "missing.zip").string())));

  // The longest comment the format allows.
  Data longComment(65535, 'c');
  // 65535 is the largest value a 16-bit comment length holds, so the search for the record must
  // reach back that far past its fixed part.
  auto commented = open(writeArchive(dir, "comment.zip", buildArchive({RawEntry::file("a", "1")}, longComment).bytes));
  ASSERT_TRUE(commented);
  EXPECT_EQ(names(commented), std::vector<std::string>{"a"});
  EXPECT_EQ(commented->endOfCentralDirectoryRecord().zipFileCommentData.size(), 65535u);

  // A signature inside the comment is the candidate nearest the end: it wins,
  // and when its record does not parse (its comment runs past the end), the
  // archive does not open although the real record lies earlier.
  Data trap = {'x'};
  // The comment ends with 4 signature bytes, 16 zero bytes and a little-endian length of 255,
  // which is exactly a 22-byte fixed record claiming 255 comment bytes that do not follow.
  trap.insert(trap.end(), {0x50, 0x4B, 0x05, 0x06});
  trap.insert(trap.end(), 16, 0);
  trap.insert(trap.end(), {0xFF, 0x00});
  EXPECT_FALSE(open(writeArchive(dir, "trap.zip", buildArchive({RawEntry::file("a", "1")}, trap).bytes)));

  // A failed opening leaves no stream behind.
  std::size_t before = openDescriptors();
  // Checked around a failed open so any descriptor left open would raise the count.
  EXPECT_FALSE(open(writeArchive(dir, "none2.zip", Data(100, 'x'))));
  EXPECT_EQ(openDescriptors(), before);
}

TEST(Archive, ListingEndsQuietlyAtTheFirstUnreadableOrRefusedEntry) {
  fs::path dir = scratchDirectory();
  // Each call gives fresh copies of the four entries a to d, so each case edits its own.
  auto three = [] { return std::vector<RawEntry>{RawEntry::file("a", "1"), RawEntry::file("b", "2"),
                                                 RawEntry::file("c", "3"), RawEntry::file("d", "4")}; };
  auto encrypted = three();
  // Flag bit 0 refuses entry c; d is not listed either, since the listing stops there.
  encrypted[2].flags = 1;
  EXPECT_EQ(names(open(writeArchive(dir, "enc.zip", buildArchive(encrypted).bytes))),
            (std::vector<std::string>{"a", "b"}));
  auto zip64 = three();
  // 45 is the needed version the Entry tests refuse, one above the accepted 44.
  zip64[2].versionNeeded = 45;
  EXPECT_EQ(names(open(writeArchive(dir, "z64.zip", buildArchive(zip64).bytes))),
            (std::vector<std::string>{"a", "b"}));
  // With 9 as the third argument all four entries are still listed, with 2 only a and b, so the
  // listing ends at whichever comes first.
  EXPECT_EQ(names(open(writeArchive(dir, "more.zip", buildArchive(three(), {}, 9).bytes))),
            (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(names(open(writeArchive(dir, "fewer.zip", buildArchive(three(), {}, 2).bytes))),
            (std::vector<std::string>{"a", "b"}));

  // A local header that is not one ends the listing there.
  BuiltArchive broken = buildArchive(three());
  // Overwriting the first byte of b's local header breaks its signature, so only a survives.
  broken.bytes[broken.localHeaderOffsets[1]] = 'X';
  EXPECT_EQ(names(open(writeArchive(dir, "broken.zip", broken.bytes))), std::vector<std::string>{"a"});
}

TEST(Archive, DataDescriptorsAreFoundBehindTheDataOrLeftOut) {
  fs::path dir = scratchDirectory();
  RawEntry signed_ = RawEntry::file("s", "stored data");
  // Flag value 8 says the sizes follow the data; the descriptor's 1234 differs from the real size,
  // so the assertion shows the descriptor's value was read.
  signed_.flags = 8;
  signed_.descriptor = true;
  signed_.descriptorUncompressedSize = 1234;
  RawEntry unsigned_ = RawEntry::file("u", std::string(5000, 'u'));
  unsigned_.method = 8;
  unsigned_.flags = 8;
  unsigned_.descriptor = true;
  // Without a signature, and behind deflated data of unrecorded length, the descriptor must still
  // be located.
  unsigned_.descriptorSignature = false;
  unsigned_.descriptorUncompressedSize = 777;
  RawEntry beyond = RawEntry::file("b", "x");
  // Flag 8 is set but no descriptor is written, so the entry is listed with none.
  beyond.flags = 8;
  beyond.centralUncompressedSize = 0x7FFFFFF0;  // the descriptor would lie far past the end
  auto archive = open(writeArchive(dir, "dd.zip", buildArchive({signed_, unsigned_, beyond}).bytes));
  auto entries = archive->entries();
  ASSERT_EQ(entries.size(), 3u);
  ASSERT_TRUE(entries[0].dataDescriptor);
  EXPECT_EQ(entries[0].uncompressedSize(), 1234u);
  ASSERT_TRUE(entries[1].dataDescriptor);
  EXPECT_EQ(entries[1].uncompressedSize(), 777u);
  EXPECT_FALSE(entries[2].dataDescriptor);
}

TEST(Archive, IteratorsStartAfreshAndKeepTheArchiveAlive) {
  fs::path dir = scratchDirectory();
  auto url = writeArchive(dir, "two.zip", buildArchive({RawEntry::file("a", "1"), RawEntry::file("b", "2")}).bytes);
  // Declared outside the block so both iterators outlive the shared_ptr that made them.
  std::optional<Archive::Iterator> first, second;
  {
    auto archive = open(url);
    first.emplace(archive->makeIterator());
    EXPECT_EQ(first->next()->path(), "a");
    second.emplace(archive->makeIterator());
  }
  // second starts at a although first has already moved on: iterators share no position.
  EXPECT_EQ(second->next()->path(), "a");
  EXPECT_EQ(first->next()->path(), "b");
  EXPECT_FALSE(first->next());
  // Past the end, next keeps returning empty.
  EXPECT_FALSE(first->next());
}

TEST(Archive, CreateWritesAnEmptyArchiveButNeverOverAFile) {
  fs::path dir = scratchDirectory();
  auto fresh = platform::URL::fileURL((dir / "new.zip").string());
  auto created = Archive::make(fresh, Archive::AccessMode::create);
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->entries().empty());
  // 22 bytes is one end record with no comment.
  EXPECT_EQ(fs::file_size(dir / "new.zip"), 22u);
  writeFile(dir / "taken.zip", bytesOf("keep me"));
  EXPECT_FALSE(Archive::make(platform::URL::fileURL((dir / "taken.zip").string()), Archive::AccessMode::create));
  EXPECT_EQ(readText(dir / "taken.zip"), "keep me");
  // Update mode opens the file just created.
  EXPECT_TRUE(Archive::make(fresh, Archive::AccessMode::update));
  EXPECT_EQ(Archive::accessMode(1), Archive::AccessMode::read);
  // 1 maps to read; 3 maps to no mode at all.
  EXPECT_FALSE(Archive::accessMode(3));
}
