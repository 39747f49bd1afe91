// hazeon unzip ARCHIVE DIR: extracts a ZIP archive the way the SDK unpacks its
// models. On failure, one line "kind, code, path" on stderr, followed by ", "
// and the system's reason when there is one, and a non-zero exit status. The
// path is the entry's when extracting an entry failed, else the archive's.
// Stopped by a signal, it removes the entry it was writing; the entries
// finished before it stay.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <memory>
#include <string>
#include <thread>

#include "Command.hpp"
#include "Interruption.hpp"
#include "Session.hpp"
#include "platform/files/CocoaError.hpp"
#include "platform/files/FileManager.hpp"
#include "platform/files/Progress.hpp"
#include "platform/files/URL.hpp"
#include "zip/Archive.hpp"
#include "zip/Compression.hpp"
#include "zip/FileChunk.hpp"
#include "zip/Unzip.hpp"

namespace hazeon_cli {
namespace {

// Redraws a bar from the progress object until stopped; the extraction runs
// on the calling thread meanwhile.
class ProgressBar {
 public:
  explicit ProgressBar(const platform::Progress& progress)
      : progress_(progress), thread_([this] { run(); }) {}
  ~ProgressBar() {
    stop_ = true;
    thread_.join();
  }

 private:
  void draw() {
    constexpr int width = 40;
    double fraction = std::min(1.0, std::max(0.0, progress_.fractionCompleted()));
    int filled = static_cast<int>(fraction * width);
    std::fprintf(messageStream(), "\r[%s%s] %3d%%", std::string(filled, '#').c_str(),
                 std::string(width - filled, ' ').c_str(), static_cast<int>(fraction * 100));
    std::fflush(messageStream());
  }
  void run() {
    while (!stop_) {
      draw();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    draw();
    std::fputc('\n', messageStream());
    std::fflush(messageStream());
  }

  const platform::Progress& progress_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int fail(const std::string& kind, int code, const std::string& path, int posixError = 0) {
  std::string line = kind + ", " + std::to_string(code) + ", " + path;
  if (posixError != 0) line += std::string(", ") + std::strerror(posixError);
  printLine(line);
  return 1;
}

int unzip(const std::string& archive, const std::string& directory) {
  keepStandardStreamsForTheProgram();
  const auto source = platform::URL::fileURL(archive);
  const auto destination = platform::URL::fileURL(directory, true);
  auto& fileManager = platform::FileManager::defaultManager();
  std::optional<platform::URL> failedEntry;
  // The errors other than the file errors carry no path: the entry that
  // failed names the place, else the archive.
  const auto place = [&] { return failedEntry.value_or(source).path(); };
  // Given whether a bar shows it or not: a stop cancels it.
  platform::Progress progress;
  std::exception_ptr failure;
  {
    const StoppableWork work(progress);
    try {
      std::optional<ProgressBar> bar;
      if (::isatty(::fileno(messageStream()))) bar.emplace(progress);
      zip::unzipItem(fileManager, source, destination, false, &progress, std::nullopt, &failedEntry);
      // An archive with nothing to put there makes no folder; it is made as
      // an entry's folders are, with the folders above it.
      fileManager.createDirectory(destination, true);
    } catch (zip::Archive::ArchiveError e) {
      // Only a stop cancels the extraction, and extraction gives way to it
      // only in a file entry it has created itself, which it leaves cut
      // short: that entry goes. The entries finished before it stay.
      if (e == zip::Archive::ArchiveError::cancelledOperation && progress.isCancelled() && failedEntry) {
        ::unlink(failedEntry->path().c_str());
      }
      failure = std::current_exception();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (!failure) return 0;
  try {
    std::rethrow_exception(failure);
  } catch (const platform::CocoaError& e) {
    return fail(std::string("CocoaError.") + platform::kindName(e.code), e.rawValue(), e.filePath().value_or(""),
                e.underlyingPOSIXError);
  } catch (zip::Archive::ArchiveError e) {
    return fail(std::string("Archive.ArchiveError.") + zip::caseName(e), static_cast<int>(e), place());
  } catch (zip::DataError e) {
    return fail(std::string("Data.DataError.") + zip::caseName(e), static_cast<int>(e), place());
  } catch (zip::CompressionError e) {
    return fail(std::string("Data.CompressionError.") + zip::caseName(e), static_cast<int>(e), place());
  } catch (const std::exception& e) {
    return fail(std::string("error.") + e.what(), -1, place());
  }
}

const CommandRegistration registration{Command{[](CLI::App& app) -> std::function<int()> {
  auto* command = app.add_subcommand("unzip", "Extract a ZIP archive into a directory");
  auto archive = std::make_shared<std::string>();
  auto directory = std::make_shared<std::string>();
  command->add_option("ARCHIVE", *archive, "the archive to extract")->required();
  command->add_option("DIR", *directory, "the directory to extract into (created when missing, with the folders above it)")->required();
  return [archive, directory] { return unzip(*archive, *directory); };
}}};

}  // namespace
}  // namespace hazeon_cli
