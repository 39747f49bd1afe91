#include "platform/AVAsset.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "platform/AVError.hpp"
#include "platform/MediaLibrary.hpp"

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

  int64_t origin = raw->start_time != AV_NOPTS_VALUE ? raw->start_time : 0;
  std::vector<int64_t> scannedEnds;
  bool anyUnknown = std::any_of(raw->streams, raw->streams + raw->nb_streams,
                                [](const AVStream* s) { return s->duration == AV_NOPTS_VALUE; });
  if (options_.preferPreciseDurationAndTiming && anyUnknown) scannedEnds = scanStreamEnds(raw);

  CMTime longest = CMTime::invalid();
  double longestSeconds = -1;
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
    // Durations count from the file's common origin, so that a track that
    // starts late ends late.
    int64_t start = stream->start_time != AV_NOPTS_VALUE
                        ? stream->start_time - av_rescale_q(origin, AV_TIME_BASE_Q, stream->time_base)
                        : 0;
    if (stream->duration != AV_NOPTS_VALUE) {
      track.duration = timeFromStream(stream->duration, stream->time_base);
      CMTime end = timeFromStream(start + stream->duration, stream->time_base);
      if (end.seconds() > longestSeconds) longest = end, longestSeconds = end.seconds();
    } else if (!scannedEnds.empty() && scannedEnds[i] != AV_NOPTS_VALUE) {
      int64_t first = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
      track.duration = timeFromStream(scannedEnds[i] - first, stream->time_base);
      CMTime end = timeFromStream(scannedEnds[i] - av_rescale_q(origin, AV_TIME_BASE_Q, stream->time_base),
                                  stream->time_base);
      if (end.seconds() > longestSeconds) longest = end, longestSeconds = end.seconds();
    }
    track.nominalFrameRate = frameRateOf(stream, track.duration, listsSamples(raw));
    if (track.mediaType == AVMediaType::video) {
      track.naturalSize = CGSize{static_cast<double>(stream->codecpar->width),
                                 static_cast<double>(stream->codecpar->height)};
      track.preferredRotation = rotationOf(stream);
    }
    tracks_.push_back(track);
  }

  if (!options_.preferPreciseDurationAndTiming && raw->duration != AV_NOPTS_VALUE && raw->duration > 0)
    duration_ = CMTime::make(raw->duration, AV_TIME_BASE);
  else if (longest.isValid())
    duration_ = longest;
  else if (raw->duration != AV_NOPTS_VALUE)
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
