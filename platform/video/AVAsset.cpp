#include "platform/video/AVAsset.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string_view>
#include <tuple>

#include "platform/image/MediaLibrary.hpp"
#include "platform/video/AVError.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

namespace platform {

namespace {

struct FormatContextCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};

CMTime timeFromStream(int64_t ticks, AVRational timeBase) {
  // CMTime counts whole ticks of 1/timescale; a time base of n/d becomes d with n-fold ticks.
  if (timeBase.num == 1) return CMTime::make(ticks, timeBase.den);
  return CMTime::make(av_rescale_q(ticks, timeBase, AVRational{1, 1000000}), 1000000);
}

// MPEG-4 and QuickTime files list every sample of every track, so a track
// they list without samples has none; other containers may simply not say.
bool listsSamples(const AVFormatContext* context) {
  return std::string_view(context->iformat->name).find("mp4") != std::string_view::npos;
}

float frameRateOf(AVStream* stream, const CMTime& duration, bool listsSamples) {
  AVRational average = stream->avg_frame_rate;
  if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && average.num > 0 && average.den > 0)
    return static_cast<float>(av_q2d(average));
  // Audio and other tracks: media samples (packets) per second, from the
  // codec's fixed packet size where it has one, so that the encoder's
  // priming packets do not count.
  const AVCodecParameters* parameters = stream->codecpar;
  if (parameters->codec_type == AVMEDIA_TYPE_AUDIO && parameters->frame_size > 0 && parameters->sample_rate > 0)
    return static_cast<float>(parameters->sample_rate) / static_cast<float>(parameters->frame_size);
  if (stream->nb_frames > 0 && duration.isNumeric() && duration.seconds() > 0)
    return static_cast<float>(static_cast<double>(stream->nb_frames) / duration.seconds());
  // The demuxer's guess falls back to the stream's time base, which is no
  // rate for a track without frames.
  if (listsSamples && stream->nb_frames <= 0 && avformat_index_get_entries_count(stream) <= 0) return 0.0f;
  AVRational guessed = stream->r_frame_rate;
  return guessed.num > 0 && guessed.den > 0 ? static_cast<float>(av_q2d(guessed)) : 0.0f;
}

int rotationOf(AVStream* stream) {
  size_t size = 0;
  const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (!matrix || size < 9 * sizeof(int32_t)) return 0;
  double counterClockwise = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
  if (std::isnan(counterClockwise)) return 0;
  int clockwise = static_cast<int>(std::lround(-counterClockwise / 90.0)) * 90;
  return ((clockwise % 360) + 360) % 360;
}

// The end of every stream, found by reading every packet: for files whose
// container does not record the stream durations.
std::vector<int64_t> scanStreamEnds(AVFormatContext* context) {
  std::vector<int64_t> ends(context->nb_streams, AV_NOPTS_VALUE);
  AVPacket* packet = av_packet_alloc();
  while (packet && av_read_frame(context, packet) >= 0) {
    int64_t at = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if (at != AV_NOPTS_VALUE) {
      int64_t end = at + std::max<int64_t>(packet->duration, 0);
      int64_t& known = ends[packet->stream_index];
      if (known == AV_NOPTS_VALUE || end > known) known = end;
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  return ends;
}

// What an MPEG-4 file's own headers record of its clocks. Read directly,
// because the demuxer silently replaces an unusable timescale of 0 with 1,
// which turns durations and frame times into nonsense.
struct MovieClocks {
  uint32_t movieTimescale = 0;
  uint64_t movieDuration = 0;  // in movieTimescale; 0 when not recorded
  struct Track {
    uint32_t mediaTimescale = 0;
    uint64_t headerDuration = 0;  // the track header's, in movieTimescale
  };
  std::vector<Track> tracks;  // in the file's order, as the demuxer numbers them
};

uint64_t bigEndian(const uint8_t* at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | at[i];
  return value;
}

// Calls visit(type, payload begin, payload end) for each box in [begin, end).
template <class Visit>
void forEachBox(const uint8_t* begin, const uint8_t* end, Visit visit) {
  while (end - begin >= 8) {
    uint64_t size = bigEndian(begin, 4);
    size_t header = 8;
    if (size == 1 && end - begin >= 16) size = bigEndian(begin + 8, 8), header = 16;
    if (size == 0) size = static_cast<uint64_t>(end - begin);
    if (size < header || size > static_cast<uint64_t>(end - begin)) return;
    visit(std::string_view(reinterpret_cast<const char*>(begin + 4), 4), begin + header, begin + size);
    begin += size;
  }
}

// Timescale and duration of a movie or media header (both lay them out alike).
std::pair<uint32_t, uint64_t> headerClock(const uint8_t* begin, const uint8_t* end) {
  const bool wide = end - begin >= 1 && begin[0] == 1;
  const ptrdiff_t at = wide ? 20 : 12;
  const int durationBytes = wide ? 8 : 4;
  if (end - begin < at + 4 + durationBytes) return {0, 0};
  uint64_t duration = bigEndian(begin + at + 4, durationBytes);
  // All ones means "unknown".
  if (duration == (durationBytes == 8 ? UINT64_MAX : UINT32_MAX)) duration = 0;
  return {static_cast<uint32_t>(bigEndian(begin + at, 4)), duration};
}

std::optional<MovieClocks> readMovieClocks(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  uint8_t head[16];
  while (file.read(reinterpret_cast<char*>(head), 8)) {
    uint64_t size = bigEndian(head, 4);
    uint64_t header = 8;
    if (size == 1) {
      if (!file.read(reinterpret_cast<char*>(head + 8), 8)) return std::nullopt;
      size = bigEndian(head + 8, 8), header = 16;
    }
    if (size != 0 && size < header) return std::nullopt;
    if (std::string_view(reinterpret_cast<const char*>(head + 4), 4) != "moov") {
      if (size == 0) return std::nullopt;
      file.seekg(static_cast<std::streamoff>(size - header), std::ios::cur);
      continue;
    }
    // A movie index is a few megabytes at most; a larger one is no header to trust.
    constexpr uint64_t largestIndex = uint64_t{256} << 20;
    if (size == 0 || size - header > largestIndex) return std::nullopt;
    std::vector<uint8_t> moov(static_cast<size_t>(size - header));
    if (!file.read(reinterpret_cast<char*>(moov.data()), static_cast<std::streamsize>(moov.size()))) return std::nullopt;
    MovieClocks clocks;
    forEachBox(moov.data(), moov.data() + moov.size(), [&](std::string_view type, const uint8_t* b, const uint8_t* e) {
      if (type == "mvhd") {
        std::tie(clocks.movieTimescale, clocks.movieDuration) = headerClock(b, e);
      } else if (type == "trak") {
        MovieClocks::Track track;
        forEachBox(b, e, [&](std::string_view inner, const uint8_t* ib, const uint8_t* ie) {
          // The track header's duration sits four bytes after where the movie header keeps its duration.
          if (inner == "tkhd") {
            const bool wide = ie - ib >= 1 && ib[0] == 1;
            const ptrdiff_t at = wide ? 28 : 20;
            if (ie - ib >= at + (wide ? 8 : 4)) track.headerDuration = bigEndian(ib + at, wide ? 8 : 4);
          } else if (inner == "mdia") {
            forEachBox(ib, ie, [&](std::string_view media, const uint8_t* mb, const uint8_t* me) {
              if (media == "mdhd") track.mediaTimescale = headerClock(mb, me).first;
            });
          }
        });
        clocks.tracks.push_back(track);
      }
    });
    return clocks;
  }
  return std::nullopt;
}

// Still images and numbered image sequences open as one-stream "videos";
// they are no video containers.
bool isImageFormat(const AVInputFormat* format) {
  std::string_view name = format->name;
  return name == "image2" || name == "image2pipe" || name.ends_with("_pipe");
}

}  // namespace

AVURLAsset::AVURLAsset(URL url, Options options) : url_(std::move(url)), options_(options) {
  quietMediaLibrary();
  AVFormatContext* raw = nullptr;
  int status = avformat_open_input(&raw, url_.path().c_str(), nullptr, nullptr);
  if (status < 0) {
    loadError_ = AVError::make(AVError::Code::fileFormatNotRecognized, url_.path(), status);
    return;
  }
  std::unique_ptr<AVFormatContext, FormatContextCloser> context(raw);
  status = avformat_find_stream_info(raw, nullptr);
  if (status < 0) {
    loadError_ = AVError::make(AVError::Code::fileFormatNotRecognized, url_.path(), status);
    return;
  }

  if (isImageFormat(raw->iformat)) {
    loadError_ = AVError::make(AVError::Code::fileFormatNotRecognized,
                               url_.path() + ": a still image (" + raw->iformat->name + "), not a video");
    return;
  }

  const bool listed = listsSamples(raw);
  const std::optional<MovieClocks> clocks = listed ? readMovieClocks(url_.path()) : std::nullopt;
  auto clockOf = [&](unsigned i) -> const MovieClocks::Track* {
    return clocks && i < clocks->tracks.size() ? &clocks->tracks[i] : nullptr;
  };
  const bool movieClockUsable = clocks && clocks->movieTimescale > 0 && clocks->movieTimescale <= INT32_MAX;

  int64_t origin = raw->start_time != AV_NOPTS_VALUE ? raw->start_time : 0;
  std::vector<int64_t> scannedEnds;
  bool anyUnknown = std::any_of(raw->streams, raw->streams + raw->nb_streams,
                                [](const AVStream* s) { return s->duration == AV_NOPTS_VALUE; });
  if (options_.preferPreciseDurationAndTiming && anyUnknown) scannedEnds = scanStreamEnds(raw);

  CMTime longest = CMTime::invalid();
  double longestSeconds = -1;
  auto reachesTo = [&](const CMTime& end) {
    if (end.isNumeric() && end.seconds() > longestSeconds) longest = end, longestSeconds = end.seconds();
  };
  for (unsigned i = 0; i < raw->nb_streams; ++i) {
    AVStream* stream = raw->streams[i];
    AVAssetTrack track;
    track.streamIndex = static_cast<int>(i);
    track.trackID = stream->id > 0 ? stream->id : static_cast<int32_t>(i) + 1;
    switch (stream->codecpar->codec_type) {
      // A cover picture is stored as a one-frame video stream; it is no video track.
      case AVMEDIA_TYPE_VIDEO:
        track.mediaType = stream->disposition & AV_DISPOSITION_ATTACHED_PIC ? AVMediaType::other : AVMediaType::video;
        break;
      case AVMEDIA_TYPE_AUDIO: track.mediaType = AVMediaType::audio; break;
      default: track.mediaType = AVMediaType::other; break;
    }
    if (listed) track.sampleCount = std::max<int64_t>(stream->nb_frames, 0);
    const MovieClocks::Track* clock = clockOf(i);
    if (clock && clock->mediaTimescale == 0) {
      // The samples cannot be timed by the track's own clock: they follow one
      // another evenly over the length its track header gives in the movie's clock.
      track.hasUsableTimescale = false;
      if (movieClockUsable && clock->headerDuration > 0 && clock->headerDuration <= INT64_MAX) {
        track.duration = CMTime::make(static_cast<int64_t>(clock->headerDuration), static_cast<int32_t>(clocks->movieTimescale));
        if (track.sampleCount > 0 && track.duration.seconds() > 0)
          track.nominalFrameRate = static_cast<float>(static_cast<double>(track.sampleCount) / track.duration.seconds());
        reachesTo(track.duration);
      }
    } else {
      // Durations count from the file's common origin, so that a track that
      // starts late ends late.
      int64_t start = stream->start_time != AV_NOPTS_VALUE
                          ? stream->start_time - av_rescale_q(origin, AV_TIME_BASE_Q, stream->time_base)
                          : 0;
      track.startTime = timeFromStream(start, stream->time_base);
      if (stream->duration != AV_NOPTS_VALUE) {
        track.duration = timeFromStream(stream->duration, stream->time_base);
        reachesTo(timeFromStream(start + stream->duration, stream->time_base));
      } else if (!scannedEnds.empty() && scannedEnds[i] != AV_NOPTS_VALUE) {
        int64_t first = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
        track.duration = timeFromStream(scannedEnds[i] - first, stream->time_base);
        reachesTo(timeFromStream(scannedEnds[i] - av_rescale_q(origin, AV_TIME_BASE_Q, stream->time_base),
                                 stream->time_base));
      }
      track.nominalFrameRate = frameRateOf(stream, track.duration, listed);
    }
    if (track.mediaType == AVMediaType::video) {
      track.naturalSize = CGSize{static_cast<double>(stream->codecpar->width),
                                 static_cast<double>(stream->codecpar->height)};
      track.preferredRotation = rotationOf(stream);
    }
    tracks_.push_back(track);
  }

  // An MPEG-4 movie header records the duration: it is the duration, however
  // it was asked for, so that both settings count the same frames. The
  // demuxer's own figure would read a movie header of timescale 0 as seconds.
  const bool movieHeaderDuration = movieClockUsable && clocks->movieDuration > 0 && clocks->movieDuration <= INT64_MAX;
  const bool containerDuration = raw->duration != AV_NOPTS_VALUE && raw->duration > 0 && !(clocks && !movieClockUsable);
  if (movieHeaderDuration)
    duration_ = CMTime::make(static_cast<int64_t>(clocks->movieDuration), static_cast<int32_t>(clocks->movieTimescale));
  else if (containerDuration && !options_.preferPreciseDurationAndTiming)
    duration_ = CMTime::make(raw->duration, AV_TIME_BASE);
  else if (longest.isValid())
    duration_ = longest;
  else if (containerDuration)
    duration_ = CMTime::make(raw->duration, AV_TIME_BASE);
  else
    duration_ = CMTime::zero();
}

std::vector<AVAssetTrack> AVURLAsset::tracks(AVMediaType mediaType) const {
  std::vector<AVAssetTrack> found;
  std::copy_if(tracks_.begin(), tracks_.end(), std::back_inserter(found),
               [&](const AVAssetTrack& t) { return t.mediaType == mediaType; });
  return found;
}

}  // namespace platform
