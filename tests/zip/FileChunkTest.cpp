#include <gtest/gtest.h>

#include <cstdio>

#include "ZipTestSupport.hpp"
#include "zip/FileChunk.hpp"

using namespace ziptest;
using zip::DataError;

TEST(FileChunk, ReadsWhatIsThereAndNoMore) {
  fs::path dir = scratchDirectory();
  writeFile(dir / "f", bytesOf("0123456789"));
  std::FILE* file = std::fopen((dir / "f").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(zip::readFileChunk(0, file).empty());
  EXPECT_EQ(std::ftell(file), 0);
  EXPECT_EQ(zip::readFileChunk(4, file), bytesOf("0123"));
  EXPECT_EQ(zip::readFileChunk(100, file), bytesOf("456789"));  // short at the end, no error
  EXPECT_TRUE(zip::readFileChunk(5, file).empty());
  // A count far larger than the file costs no more memory than the file.
  std::fseek(file, 0, SEEK_SET);
  EXPECT_EQ(zip::readFileChunk(std::int64_t(1) << 40, file), bytesOf("0123456789"));
  std::fclose(file);
}

TEST(FileChunk, ErrorIndicatorFailsEveryLaterCall) {
  fs::path dir = scratchDirectory();
  writeFile(dir / "f", bytesOf("data"));
  // Reading a stream opened for writing only sets its error indicator.
  std::FILE* writeOnly = std::fopen((dir / "f").c_str(), "ab");
  ASSERT_NE(writeOnly, nullptr);
  EXPECT_THROW(zip::readFileChunk(4, writeOnly), DataError);
  EXPECT_THROW(zip::writeFileChunk(platform::Data{}, writeOnly), DataError);  // even an empty write
  std::fclose(writeOnly);

  std::FILE* readOnly = std::fopen((dir / "f").c_str(), "rb");
  EXPECT_EQ(zip::writeFileChunk(platform::Data{}, readOnly), 0);  // nothing written, no error yet
  try {
    zip::writeFileChunk(bytesOf("x"), readOnly);
    ADD_FAILURE() << "no error";
  } catch (DataError e) {
    EXPECT_EQ(e, DataError::unwritableFile);
  }
  try {
    zip::readFileChunk(1, readOnly);  // bytes are there, but the indicator is set
    ADD_FAILURE() << "no error";
  } catch (DataError e) {
    EXPECT_EQ(e, DataError::unreadableFile);
  }
  std::fclose(readOnly);
}
