#include "platform/image/detail/CodecHeaders.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>

// The libraries that OpenCV's JPEG and PNG decoders are built on.
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

namespace platform::detail {

namespace {

// --- JPEG ---

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf exit;
};

void leaveJpeg(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->exit, 1); }
void ignoreJpegMessage(j_common_ptr, int) {}

// The whole file is in memory: running out of it is an error, not a wait for more.
void nothingToDo(j_decompress_ptr) {}
boolean noMoreJpegInput(j_decompress_ptr info) {
  ERREXIT(info, JERR_INPUT_EOF);
  return FALSE;
}
void skipJpegInput(j_decompress_ptr info, long count) {
  jpeg_source_mgr& source = *info->src;
  if (count <= 0) return;
  if (static_cast<unsigned long>(count) > source.bytes_in_buffer) ERREXIT(info, JERR_INPUT_EOF);
  source.next_input_byte += count;
  source.bytes_in_buffer -= static_cast<std::size_t>(count);
}

// Reads up to the first scan; false when the library gave up. Leaving by
// longjmp skips destructors, so no object in this frame has one.
bool readUpToFirstScan(jpeg_decompress_struct& info, JpegErrors& errors, jpeg_source_mgr& source) {
  if (setjmp(errors.exit)) return false;
  jpeg_create_decompress(&info);
  info.src = &source;
  jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF);
  return jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK;
}

// --- PNG ---

struct PngInput {
  const std::uint8_t* bytes;
  std::size_t size;
  std::size_t at = 0;
  // Where the data of the first header chunk that the library met begins.
  std::size_t header = 0;
  bool metHeader = false;
};

std::uint32_t bigEndian32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

void readPngInput(png_structp png, png_bytep out, png_size_t count) {
  auto& input = *static_cast<PngInput*>(png_get_io_ptr(png));
  if (count > input.size - input.at) png_error(png, "the file ends");
  const bool chunkStart = (png_get_io_state(png) & PNG_IO_MASK_LOC) == PNG_IO_CHUNK_HDR && count == 8;
  if (!input.metHeader && chunkStart && std::memcmp(input.bytes + input.at + 4, "IHDR", 4) == 0) {
    input.header = input.at + 8;
    input.metHeader = true;
  }
  // The library allocates and clears the bytes that a chunk declares before
  // it reads them (its own limit on that only warns while reading), so it
  // never learns of a chunk whose data and checksum are not all in the file.
  if (chunkStart) {
    const std::size_t behind = input.size - input.at - 8;
    if (behind < 4 || bigEndian32(input.bytes + input.at) > behind - 4) png_error(png, "a chunk runs past the end");
  }
  std::memcpy(out, input.bytes + input.at, count);
  input.at += count;
}

void leavePng(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void ignorePngWarning(png_structp, png_const_charp) {}

// As readUpToFirstScan, for the chunks before the image data.
bool readPngInfo(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  return true;
}

}  // namespace

JpegHeader readJpegHeader(const std::uint8_t* bytes, std::size_t size) {
  JpegHeader header;
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = leaveJpeg;
  errors.manager.emit_message = ignoreJpegMessage;
  jpeg_source_mgr source{};
  source.next_input_byte = bytes;
  source.bytes_in_buffer = size;
  source.init_source = nothingToDo;
  source.fill_input_buffer = noMoreJpegInput;
  source.skip_input_data = skipJpegInput;
  source.resync_to_restart = jpeg_resync_to_restart;
  source.term_source = nothingToDo;
  header.readable = readUpToFirstScan(info, errors, source);
  header.width = info.image_width;
  header.height = info.image_height;
  static const std::uint8_t exifIdentifier[6] = {'E', 'x', 'i', 'f', 0, 0};
  for (jpeg_saved_marker_ptr marker = info.marker_list; marker; marker = marker->next) {
    if (marker->marker != JPEG_APP0 + 1 || marker->data_length < 6 ||
        std::memcmp(marker->data, exifIdentifier, 6) != 0) {
      continue;
    }
    header.exif.assign(marker->data + 6, marker->data + marker->data_length);
    break;
  }
  jpeg_destroy_decompress(&info);
  return header;
}

std::optional<std::pair<std::int64_t, std::int64_t>> readPngSize(const std::uint8_t* bytes, std::size_t size) {
  PngInput input{bytes, size};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, leavePng, ignorePngWarning);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (info) {
    png_set_read_fn(png, &input, readPngInput);
    // Where the library refuses the size it met (a side beyond its own
    // limits), the size is still the one to report.
    readPngInfo(png, info);
  }
  png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  if (!input.metHeader || input.header > size || size - input.header < 8) return std::nullopt;
  return std::pair<std::int64_t, std::int64_t>(bigEndian32(bytes + input.header), bigEndian32(bytes + input.header + 4));
}

}  // namespace platform::detail
