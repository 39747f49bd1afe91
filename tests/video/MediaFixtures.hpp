#pragma once
// Small real MPEG-4 files for the video tests, written and read back with
// FFmpeg's libraries.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/video/VideoFrame.hpp"

namespace fixtures {

// A square moving left to right over a dark background, one step per frame,
// plus a sine tone in each audio track.
struct TestVideo {
  int width = 160;
  int height = 120;
  int framesPerSecond = 15;
  int frameCount = 15;
  // The frame rate is framesPerSecond / framesPerSecondDenominator.
  int framesPerSecondDenominator = 1;
  // One tone per audio track, in hertz; none gives a file without audio.
  std::vector<double> toneHertz = {440};
  int audioSampleRate = 48000;
  int audioChannels = 1;
  // Length of the audio tracks; by default as long as the video.
  double audioSeconds = -1;
  // Clockwise rotation recorded in the video track's display matrix.
  int rotation = 0;
  // The first track of the file is the (first) audio track.
  bool audioFirst = false;
  // The video track starts this late after the audio, as in many phone and
  // camera files (the muxer records the gap in an edit list).
  double videoStartSeconds = 0;
  // The audio starts this late after the video.
  double audioStartSeconds = 0;
  // The encoder of the video track: H.264 by default; "mpeg4" stores odd sizes,
  // which H.264 in 4:2:0 cannot.
  std::string videoCodec = "libx264";
  // Presentation times of the frames, in seconds, for a variable frame rate;
  // empty: every 1 / frame rate.
  std::vector<double> frameSeconds = {};
  // The movie's index before its media data, so that a cut file still opens.
  bool indexAtFront = false;
  // Written in fragments, as cameras that stream do: the movie header records
  // no duration.
  bool fragmented = false;
  // The moving square's colour, and a still rectangle of `plateColour` at plateRect() when set.
  std::array<unsigned char, 3> squareColour = {240, 240, 240};
  std::optional<std::array<unsigned char, 3>> plateColour = std::nullopt;
  // A grainy background that drifts two pixels a frame in place of the flat
  // one, so that an encoder works about as hard as on camera footage.
  bool textured = false;
  // Shape of the stored pixels, width : height, recorded in the video
  // stream's own header (the H.264 VUI) and in the container (a `pasp` box);
  // {0, 1} records none, as most files do.
  std::pair<int, int> sampleAspectRatio = {0, 1};
  // The container's record alone, where it says otherwise than the stream.
  std::optional<std::pair<int, int>> containerAspectRatio = std::nullopt;
};

struct PixelRect {
  int x, y, width, height;
};
// The still rectangle, at the bottom left.
PixelRect plateRect(const TestVideo& video);
// The moving square in frame k.
PixelRect squareRect(const TestVideo& video, int k);

// Left edge of the square in frame k.
int squareX(const TestVideo& video, int k);
int squareSize(const TestVideo& video);
// Colours of the source frames.
inline constexpr unsigned char kBackground[3] = {20, 40, 90};
inline constexpr unsigned char kSquare[3] = {240, 240, 240};

void writeTestVideo(const std::filesystem::path& path, const TestVideo& video);

// Overwrites a 32-bit big-endian field of the `occurrence`th box of a type
// (counted from 0) in an MPEG-4 file, `offset` bytes after the start of the
// box's type code: how the tests make files with damaged headers. Version 0
// movie and media headers keep their timescale at 16 and duration at 20.
void patchBoxField(const std::filesystem::path& path, const std::string& type, size_t offset, uint32_t value,
                   int occurrence = 0);
uint32_t readBoxField(const std::filesystem::path& path, const std::string& type, size_t offset, int occurrence = 0);

struct DecodedStream {
  std::string mediaType;  // "video", "audio", "other"
  std::string codec;      // FFmpeg's codec name: "h264", "aac", ...
  int width = 0;
  int height = 0;
  int channels = 0;
  int sampleRate = 0;
  int64_t bitRate = 0;
  std::string pixelFormat;  // FFmpeg's name: "yuv420p", ...
  double startSeconds = 0;
  double durationSeconds = 0;
  // The container's record of the pixels' shape (an MPEG-4 `pasp` box),
  // reduced; {0, 1} when it records none.
  std::pair<int, int> containerAspectRatio = {0, 1};
};

struct DecodedVideo {
  std::vector<DecodedStream> streams;
  double durationSeconds = 0;
  // Every frame of the first video stream, as RGBA.
  std::vector<platform::VideoFrame> frames;
  std::vector<double> frameSeconds;
  // The pixels' shape of each frame as the decoder reads it from the video
  // stream (the H.264 VUI), reduced; {0, 1} when the stream records none.
  std::vector<std::pair<int, int>> frameAspectRatios;
  // First audio stream, channel 0, as floats.
  std::vector<float> audio;
  int audioSampleRate = 0;
  // Whether the movie's index precedes its media data.
  bool indexAtFront = false;
};

// Throws std::runtime_error when the file does not decode.
DecodedVideo decodeVideo(const std::filesystem::path& path);

// Relative strength of one frequency in a signal (Goertzel), 0 to about 1.
double toneStrength(const std::vector<float>& samples, int sampleRate, double hertz);

// Mean absolute difference of the three colour channels from `rgb` over a rectangle.
double meanDistance(const platform::VideoFrame& frame, int x, int y, int width, int height, const unsigned char rgb[3]);

// A fresh empty directory for one test, of this process alone.
std::filesystem::path scratchDirectory(const std::string& name);

}  // namespace fixtures
