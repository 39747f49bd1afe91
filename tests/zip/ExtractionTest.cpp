/*
 * Tests single-entry extraction from archives that the test support code builds from raw entries.
 * It covers stored and deflated files, directories and links, along with their checksums, modes
 * and dates. It also checks what refusals leave behind, truncated data, progress and cancellation,
 * write failures that only show at the end, and directory modes when /proc is missing. Most tests
 * go through openBuilt, which writes the archive into a fresh scratch directory and opens it for
 * reading. They then call extractEntry or readEntry on entries chosen by position and inspect the
 * out folder.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "ZipTestSupport.hpp"
#include "platform/files/CocoaError.hpp"
#include "zip/Archive.hpp"
#include "zip/CRC32.hpp"
#include "zip/Unzip.hpp"

using namespace ziptest;
using platform::CocoaError;
using zip::Archive;
using ArchiveError = zip::Archive::ArchiveError;

namespace {

// The entries come back in the order of the raw entries, so tests index them by position. at()
// maps a name into the out folder: at("dir") gives the file URL of dir/out/dir.
struct Opened {
  fs::path dir;
  std::shared_ptr<Archive> archive;
  std::vector<zip::Entry> entries;
  platform::URL at(const std::string& relative) const { return platform::URL::fileURL((dir / "out" / relative).string()); }
};

// Every call gets a new scratch directory, so each test's out folder starts empty. The size check
// makes sure that entries[i] corresponds to raw[i].
Opened openBuilt(const std::vector<RawEntry>& raw) {
  Opened o;
  o.dir = scratchDirectory();
  o.archive = Archive::make(writeArchive(o.dir, "a.zip", buildArchive(raw).bytes), Archive::AccessMode::read);
  EXPECT_TRUE(o.archive);
  o.entries = o.archive->entries();
  EXPECT_EQ(o.entries.size(), raw.size());
  return o;
}

// This returns the caught E so the caller can compare it. If a different exception or no exception
// is thrown, it records a failure and returns E{}, so E must be default-constructible.
template <class E, class F>
E thrownBy(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  } catch (...) {
    ADD_FAILURE() << "another error was thrown";
    return E{};
  }
  ADD_FAILURE() << "nothing was thrown";
  return E{};
}

std::string text(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + "\n";
  s.resize(n);
  return s;
}

}  // namespace

TEST(Extraction, FilesDirectoriesAndLinksWithTheirChecksums) {
  std::string big = text(100000);
  // The mode 0100600 is a regular file with permissions 0600, which is checked after extraction.
  // Method 8 makes the builder deflate the data.
  RawEntry deflated = RawEntry::file("deep/inflated.txt", big, 0100600);
  deflated.method = 8;
  auto o = openBuilt({RawEntry::file("stored.txt", big), deflated, RawEntry::file("empty", ""),
                      RawEntry::directory("dir/", 040700), RawEntry::symlink("link", "stored.txt")});
  // The stored and deflated copies hold the same text, so both extractions must report this one
  // checksum.
  std::uint32_t crc = zip::crc32(bytesOf(big), 0);
  EXPECT_EQ(o.archive->extractEntry(o.entries[0], o.at("stored.txt")), crc);
  EXPECT_EQ(o.archive->extractEntry(o.entries[1], o.at("deep/inflated.txt")), crc);
  EXPECT_EQ(o.archive->extractEntry(o.entries[2], o.at("empty")), 0u);
  EXPECT_EQ(o.archive->extractEntry(o.entries[3], o.at("dir")), 0u);
  // With skipCRC32 set, the link still returns the checksum of its target text, whereas the file
  // below then returns 0.
  EXPECT_EQ(o.archive->extractEntry(o.entries[4], o.at("link"), 16384, /*skipCRC32=*/true),
            zip::crc32(bytesOf("stored.txt"), 0));
  EXPECT_TRUE(readText(o.dir / "out/stored.txt") == big);
  EXPECT_TRUE(readText(o.dir / "out/deep/inflated.txt") == big);
  EXPECT_EQ(fs::file_size(o.dir / "out/empty"), 0u);
  EXPECT_EQ(fs::read_symlink(o.dir / "out/link"), "stored.txt");
  auto& fm = platform::FileManager::defaultManager();
  EXPECT_EQ(fm.attributesOfItem((o.dir / "out/deep/inflated.txt").string()).posixPermissions, 0600);
  EXPECT_EQ(fm.attributesOfItem((o.dir / "out/dir").string()).posixPermissions, 0700);
  // Both the file and the link carry the archive's stored date, compared in whole seconds since
  // 1970.
  EXPECT_EQ(fm.attributesOfItem((o.dir / "out/stored.txt").string()).modificationDate->timeIntervalSince1970(),
            1488371696);
  EXPECT_EQ(fm.attributesOfItem((o.dir / "out/link").string()).modificationDate->timeIntervalSince1970(),
            1488371696);

  // With skipCRC32 files report 0; a directory that exists is no error.
  EXPECT_EQ(o.archive->extractEntry(o.entries[1], o.at("again.txt"), 100, true), 0u);
  // A buffer of 100 bytes only changes how the data is chunked, not what is written.
  EXPECT_TRUE(readText(o.dir / "out/again.txt") == big);
  EXPECT_EQ(o.archive->extractEntry(o.entries[3], o.at("dir")), 0u);
}

TEST(Extraction, RefusalsAndWhatTheyLeaveBehind) {
  RawEntry method12 = RawEntry::file("m12", "whatever");
  method12.method = 12;
  RawEntry notUTF8 = RawEntry::symlink("bad", "\xFF\xFE");
  RawEntry emptyTarget = RawEntry::symlink("e", "");
  auto o = openBuilt({RawEntry::file("f", "new"), method12, notUTF8, emptyTarget});
  fs::create_directories(o.dir / "out");

  // A buffer size of 0 is refused before the output file is created.
  EXPECT_EQ(thrownBy<ArchiveError>([&] { o.archive->extractEntry(o.entries[0], o.at("f"), 0); }),
            ArchiveError::invalidBufferSize);
  EXPECT_FALSE(fs::exists(o.dir / "out/f"));

  // An existing file is neither replaced nor changed, and the error names the path that was
  // refused.
  writeFile(o.dir / "out/f", bytesOf("old"));
  auto exists = thrownBy<CocoaError>([&] { o.archive->extractEntry(o.entries[0], o.at("f")); });
  EXPECT_EQ(exists.code, CocoaError::fileWriteFileExists);
  EXPECT_EQ(exists.filePath(), o.at("f").path());
  EXPECT_EQ(readText(o.dir / "out/f"), "old");

  // A dangling link counts as an existing item: writing through it would create its target.
  fs::create_symlink(o.dir / "elsewhere", o.dir / "out/dangling");
  EXPECT_EQ(thrownBy<CocoaError>([&] { o.archive->extractEntry(o.entries[0], o.at("dangling")); }).code,
            CocoaError::fileWriteFileExists);
  EXPECT_FALSE(fs::exists(o.dir / "elsewhere"));
  // The existence check comes before the link target is judged: this link's bad target would
  // otherwise give invalidEntryPath.
  EXPECT_EQ(thrownBy<CocoaError>([&] { o.archive->extractEntry(o.entries[2], o.at("dangling")); }).code,
            CocoaError::fileWriteFileExists);

  EXPECT_EQ(thrownBy<ArchiveError>([&] { o.archive->extractEntry(o.entries[1], o.at("m12")); }),
            ArchiveError::invalidCompressionMethod);
  // For an unknown method, the output file is already created, and left empty, by the time the
  // method is rejected.
  EXPECT_EQ(fs::file_size(o.dir / "out/m12"), 0u);

  EXPECT_EQ(thrownBy<ArchiveError>([&] { o.archive->extractEntry(o.entries[2], o.at("bad")); }),
            ArchiveError::invalidEntryPath);
  // symlink_status is used so that even a dangling link left at this path would count.
  EXPECT_FALSE(fs::exists(fs::symlink_status(o.dir / "out/bad")));
  // The system refuses an empty link target; its error comes through.
  EXPECT_EQ(thrownBy<CocoaError>([&] { o.archive->extractEntry(o.entries[3], o.at("e")); }).code,
            CocoaError::fileNoSuchFile);
}

TEST(Extraction, ChecksumsAreComparedUnlessSkipped) {
  std::string big = text(40000);
  RawEntry wrongStored = RawEntry::file("s", big);
  // The declared checksum here does not match the content.
  wrongStored.crc = 0xDEADBEEF;
  RawEntry wrongDeflated = RawEntry::file("d", big);
  wrongDeflated.method = 8;
  wrongDeflated.crc = 0xDEADBEEF;
  // The descriptor's CRC-32 is the one that counts when there is one.
  RawEntry descriptorRight = RawEntry::file("r", big);
  descriptorRight.method = 8;
  // Flag bit 3 announces a data descriptor after the data. The header's checksum is 0 and the
  // descriptor's is the real one.
  descriptorRight.flags = 8;
  descriptorRight.crc = 0;
  descriptorRight.descriptor = true;
  descriptorRight.descriptorCRC = zip::crc32(bytesOf(big), 0);
  RawEntry descriptorWrong = descriptorRight;
  descriptorWrong.name = "w";
  // Here the header's checksum is right and the descriptor's is wrong. The expected refusal shows
  // that the descriptor wins.
  descriptorWrong.crc = zip::crc32(bytesOf(big), 0);
  descriptorWrong.descriptorCRC = 1;
  RawEntry linkWrong = RawEntry::symlink("l", "s");
  linkWrong.crc = 5;
  auto o = openBuilt({wrongStored, wrongDeflated, descriptorRight, descriptorWrong, linkWrong});

  // These are the stored entry, the deflated entry and the entry with the wrong descriptor.
  for (int i : {0, 1, 3}) {
    auto name = o.entries[i].path();
    EXPECT_EQ(thrownBy<ArchiveError>([&] { o.archive->extractEntry(o.entries[i], o.at(name)); }),
              ArchiveError::invalidCRC32)
        << name;
    // The data is fully written before the mismatch is found, and the file is not removed.
    EXPECT_TRUE(readText(o.dir / "out" / name) == big) << "what was written stays";
    EXPECT_NO_THROW(o.archive->extractEntry(o.entries[i], o.at(name + ".skipped"), 16384, true));
  }
  // This passes even though the header's checksum is 0, because the descriptor's is right.
  EXPECT_NO_THROW(o.archive->extractEntry(o.entries[2], o.at("r")));
  // A link whose target does not match is never made: it could point anywhere.
  EXPECT_EQ(thrownBy<ArchiveError>([&] { o.archive->extractEntry(o.entries[4], o.at("l")); }),
            ArchiveError::invalidCRC32);
  EXPECT_FALSE(fs::exists(fs::symlink_status(o.dir / "out/l")));
  EXPECT_NO_THROW(o.archive->extractEntry(o.entries[4], o.at("l"), 16384, true));
  EXPECT_EQ(fs::read_symlink(o.dir / "out/l"), "s");
}

// A link's target is data like a file's: stored or deflated (7-Zip deflates
// long ones), its sizes in the central directory when a streaming writer left
// the local header's at 0, its checksum compared. It is held whole, so a
// target longer than the system takes is refused.
TEST(Extraction, LinkTargetsAreReadLikeFileData) {
  // The loop appends "../" until the string has 300 characters, then "target", giving 306
  // characters.
  std::string longTarget;
  while (longTarget.size() < 300) longTarget += "../";
  longTarget += "target";
  // A streamed entry sets flag bit 3, zeroes both local sizes and appends a descriptor, so its
  // sizes are known only from the central directory.
  auto link = [](std::string name, std::string target, std::uint16_t method, bool streamed) {
    RawEntry e = RawEntry::symlink(std::move(name), std::move(target));
    e.method = method;
    if (streamed) {
      e.flags = 8;
      e.localCompressedSize = 0;
      e.localUncompressedSize = 0;
      e.descriptor = true;
    }
    return e;
  };
  RawEntry damaged = link("damaged", "somewhere", 8, false);
  damaged.crc = 1;
  struct Case {
    RawEntry entry;
    std::string outcome;  // "-> target", or the error
  } cases[] = {
      {link("stored", "stored.txt", 0, false), "-> stored.txt"},
      {link("deflated", longTarget, 8, false), "-> " + longTarget},
      {link("streamed-deflated", "a/b/c", 8, true), "-> a/b/c"},
      {link("streamed-stored", "plain", 0, true), "-> plain"},
      {damaged, "invalidCRC32"},
      {link("too-long", std::string(4097, 'x'), 0, false), "invalidEntryPath"},
      {link("too-long-deflated", std::string(100000, 'x'), 8, false), "invalidEntryPath"},
  };
  std::vector<RawEntry> raw;
  for (const auto& c : cases) raw.push_back(c.entry);
  auto o = openBuilt(raw);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::string& name = raw[i].name;
    SCOPED_TRACE(name);
    std::string outcome;
    try {
      // The returned checksum must be that of the target text, which is the raw entry's content.
      std::uint32_t checksum = o.archive->extractEntry(o.entries[i], o.at(name));
      outcome = "-> " + fs::read_symlink(o.dir / "out" / name).string();
      EXPECT_EQ(checksum, zip::crc32(raw[i].content, 0));
    } catch (ArchiveError e) {
      outcome = zip::caseName(e);
      EXPECT_FALSE(fs::exists(fs::symlink_status(o.dir / "out" / name))) << "no link is made";
    } catch (...) {
      outcome = "another error";
    }
    EXPECT_EQ(outcome, cases[i].outcome);
  }
}

// The archive's bytes with the entry's data cut at half: the central directory
// comes first and the local header with its data last, as the archive comment,
// so that the data runs into the end of the file.
Data withDataRunningPastTheEnd(const RawEntry& entry) {
  // This keeps the local header and half the data. For a stored entry named "s" whose local region
  // is 40031 bytes, 31 + (40031 − 31) / 2 gives 20031 bytes.
  BuiltArchive built = buildArchive({entry});
  Data local(built.bytes.begin(), built.bytes.begin() + built.centralDirectoryOffset);
  local.resize(30 + entry.name.size() + (local.size() - 30 - entry.name.size()) / 2);
  // The last 22 bytes of the built archive are the end record, which is rebuilt below, so they are
  // dropped here.
  Data central(built.bytes.begin() + built.centralDirectoryOffset, built.bytes.end() - 22);
  // This writes v little-endian, width bytes long, at the given offset.
  auto put = [](Data& d, std::size_t at, std::uint32_t v, int width) {
    for (int k = 0; k < width; ++k) d[at + k] = (v >> (8 * k)) & 0xFF;
  };
  // Offset 42 of the central header holds the local header's offset. The local header now follows
  // the central directory and the 22-byte end record.
  put(central, 42, static_cast<std::uint32_t>(central.size() + 22), 4);
  Data record = zip::EndOfCentralDirectoryRecord{}.data();
  // There is one entry on this disk and one in total.
  put(record, 8, 1, 2);
  put(record, 10, 1, 2);
  put(record, 12, static_cast<std::uint32_t>(central.size()), 4);
  // Offset 20 is the comment length, so the local header and its shortened data count as the
  // archive comment and run to the end of the file.
  put(record, 20, static_cast<std::uint32_t>(local.size()), 2);
  Data bytes = central;
  bytes.insert(bytes.end(), record.begin(), record.end());
  bytes.insert(bytes.end(), local.begin(), local.end());
  return bytes;
}

TEST(Extraction, TruncatedDataIsShortForStoredAndAnErrorForDeflated) {
  std::string big = text(40000);
  RawEntry deflated = RawEntry::file("d", big);
  deflated.method = 8;
  auto dir = scratchDirectory();
  for (bool isDeflated : {false, true}) {
    SCOPED_TRACE(isDeflated ? "deflated" : "stored");
    Data bytes = withDataRunningPastTheEnd(isDeflated ? deflated : RawEntry::file("s", big));
    auto archive = Archive::make(writeArchive(dir, isDeflated ? "d.zip" : "s.zip", bytes), Archive::AccessMode::read);
    ASSERT_TRUE(archive);
    auto entries = archive->entries();
    ASSERT_EQ(entries.size(), 1u);
    auto out = platform::URL::fileURL((dir / (isDeflated ? "d.out" : "s.out")).string());
    if (isDeflated) {
      // Deflated data that stops early is damage even when checksums are skipped.
      EXPECT_EQ(thrownBy<zip::CompressionError>([&] { archive->extractEntry(entries[0], out, 16384, true); }),
                zip::CompressionError::corruptedData);
    } else {
      // Without checksums the copy is merely short; with them it is damage, as for deflated data.
      EXPECT_NO_THROW(archive->extractEntry(entries[0], out, 16384, true));
      auto again = platform::URL::fileURL((dir / "s.checked").string());
      // With checksums the short copy fails as corruptedData, not as invalidCRC32.
      EXPECT_EQ(thrownBy<zip::CompressionError>([&] { archive->extractEntry(entries[0], again); }),
                zip::CompressionError::corruptedData);
    }
    // For stored data this reads the skipped run's output. For deflated data it reads what was
    // written before the error.
    std::string written = readText(out.path());
    EXPECT_GT(written.size(), 0u);
    EXPECT_LT(written.size(), big.size());
    EXPECT_TRUE(written == big.substr(0, written.size())) << "the output is a prefix of the content";
  }
}

TEST(Extraction, ProgressCountsBytesAndCancellationStopsAtTheNextChunk) {
  std::string big = text(100000);
  RawEntry deflated = RawEntry::file("d", big);
  deflated.method = 8;
  auto o = openBuilt({RawEntry::file("s", big), deflated, RawEntry::directory("dir/"), RawEntry::symlink("l", "s")});
  for (int i : {0, 1}) {
    platform::Progress progress;
    o.archive->extractEntry(o.entries[i], o.at(std::to_string(i)), 16384, false, &progress);
    // Both counts equal the uncompressed size, whether the data is stored or deflated.
    EXPECT_EQ(progress.totalUnitCount(), 100000);
    EXPECT_EQ(progress.completedUnitCount(), 100000);

    // Cancelled after the first chunk: the next one fails and nothing more arrives.
    platform::Progress cancelling;
    std::size_t received = 0;
    int calls = 0;
    auto error = thrownBy<ArchiveError>([&] {
      o.archive->readEntry(o.entries[i], 4096, false, &cancelling, [&](platform::DataView chunk) {
        received += chunk.size();
        // The cancel runs on another thread, and the join finishes before the callback returns, so
        // it is visible before the next chunk is read.
        if (++calls == 1) std::thread([&] { cancelling.cancel(); }).join();
      });
    });
    EXPECT_EQ(error, ArchiveError::cancelledOperation);
    EXPECT_EQ(calls, 1);
    // The completed count covers exactly the bytes that were handed out before the stop.
    EXPECT_EQ(cancelling.completedUnitCount(), static_cast<std::int64_t>(received));
  }
  // Cancelled before: the file is created, nothing is written.
  platform::Progress cancelled;
  cancelled.cancel();
  EXPECT_EQ(thrownBy<ArchiveError>([&] { o.archive->extractEntry(o.entries[0], o.at("c"), 16384, false, &cancelled); }),
            ArchiveError::cancelledOperation);
  // With a progress that is already cancelled, the output file is created but stays empty.
  EXPECT_EQ(fs::file_size(o.dir / "out/c"), 0u);
  // Directories and links complete regardless.
  platform::Progress forDirectory;
  forDirectory.cancel();
  o.archive->extractEntry(o.entries[2], o.at("dir"), 16384, false, &forDirectory);
  // A directory or link counts as a single unit and ignores cancellation.
  EXPECT_EQ(forDirectory.completedUnitCount(), 1);
  EXPECT_EQ(forDirectory.totalUnitCount(), 1);
  platform::Progress forLink;
  forLink.cancel();
  o.archive->extractEntry(o.entries[3], o.at("l"), 16384, false, &forLink);
  EXPECT_EQ(forLink.completedUnitCount(), 1);
}

// A write error that shows only when the stream is flushed at the end is a
// failure, not a success, and it says which file and why.
TEST(Extraction, AFailureWhenClosingTheFileIsReported) {
  auto o = openBuilt({RawEntry::file("f", text(50000))});
  struct rlimit saved;
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Ignoring SIGXFSZ turns a write past the limit into an EFBIG error instead of killing the
  // process.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // The soft limit of 1000 bytes is far below the 50000 bytes to extract.
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::optional<CocoaError> error;
  try {
    o.archive->extractEntry(o.entries[0], o.at("f"));
  } catch (const CocoaError& e) {
    error = e;
  } catch (...) {
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, CocoaError::Code::fileWriteOutOfSpace);
  EXPECT_EQ(error->filePath(), o.at("f").path());
  // The error keeps the system's reason, EFBIG, together with the destination path.
  EXPECT_EQ(error->underlyingPOSIXError, EFBIG);
}

// Changing an item's mode without following a link goes through /proc on
// this C library; chroots and small containers often have none mounted.
// Directory modes must still be applied there.
TEST(Extraction, DirectoryModesWithoutProc) {
  // The directory should get 0750 and the file 0640, which is checked after extraction.
  fs::path dir = scratchDirectory();
  fs::path archive =
      writeArchive(dir, "a.zip",
                   buildArchive({RawEntry::directory("d/", 040750), RawEntry::file("d/f", "x", 0100640)}).bytes)
          .path();
  std::string answer = answerFromChild([&] {
    // A mount namespace of the child's own, so the parent keeps its /proc.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::umount2("/proc", MNT_DETACH) != 0) {
      return std::string("!");
    }
    try {
      zip::unzipItem(platform::FileManager::defaultManager(), platform::URL::fileURL(archive.string()),
                     platform::URL::fileURL((dir / "out").string(), true));
      return std::string("extracted");
    } catch (const CocoaError& e) {
      return std::string(platform::kindName(e.code)) + " " + e.filePath().value_or("");
    } catch (...) {
      return std::string("another error");
    }
  });
  // "!" or an empty answer means the child could not remove /proc, so the test is skipped rather
  // than failed.
  if (answer == "!" || answer.empty()) GTEST_SKIP() << "this process may not unmount /proc in a namespace of its own";
  EXPECT_EQ(answer, "extracted");
  // Masking with 07777 compares only the permission, set-ID and sticky bits.
  EXPECT_EQ(static_cast<unsigned>(fs::status(dir / "out/d").permissions()) & 07777, 0750u);
  EXPECT_EQ(static_cast<unsigned>(fs::status(dir / "out/d/f").permissions()) & 07777, 0640u);
}
