#include "platform/video/AssetExportSession.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/dispatch/Dispatch.hpp"
#include "platform/image/MediaLibrary.hpp"
#include "platform/video/AVError.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace platform {

namespace {

using Code = AssetExportSession::ExportError::Code;

// Carries an error out of the depths of the export to the one place that reports it.
struct ExportFailure {
  Error error;
};

[[noreturn]] void fail(Code code, std::string detail, int library = 0) {
  if (library != 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(library, text, sizeof text);
    detail += detail.empty() ? "" : ": ";
    detail += text;
  }
  throw ExportFailure{AssetExportSession::ExportError{code, std::move(detail)}};
}

[[noreturn]] void fail(AVError::Code code, std::string detail, int library) {
  throw ExportFailure{AVError::make(code, std::move(detail), library)};
}

struct InputCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct OutputCloser {
  void operator()(AVFormatContext* c) const {
    if (c->pb && !(c->oformat->flags & AVFMT_NOFILE)) avio_closep(&c->pb);
    avformat_free_context(c);
  }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct SwrFree {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;
using OutputPtr = std::unique_ptr<AVFormatContext, OutputCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;

// One pixel conversion, remade only when the sizes or formats change. Its
// slices run on threads of the library's own: a frame-sized conversion would
// otherwise hold up the stage of the export that it runs in.
class Scaler {
 public:
  // Converts all of `in` (its width and height may be less than its buffers')
  // into all of `out`; false when the library cannot.
  bool convert(const AVFrame* in, AVFrame* out) {
    const std::array<int, 6> key{in->width, in->height, in->format, out->width, out->height, out->format};
    if (!context_ || key != key_) {
      context_.reset(sws_alloc_context());
      if (!context_) return false;
      SwsContext* c = context_.get();
      av_opt_set_int(c, "srcw", in->width, 0);
      av_opt_set_int(c, "srch", in->height, 0);
      av_opt_set_int(c, "src_format", in->format, 0);
      av_opt_set_int(c, "dstw", out->width, 0);
      av_opt_set_int(c, "dsth", out->height, 0);
      av_opt_set_int(c, "dst_format", out->format, 0);
      av_opt_set_int(c, "sws_flags", SWS_BILINEAR, 0);
      av_opt_set_int(c, "threads", 0, 0);  // one slice a core
      if (sws_init_context(c, nullptr, nullptr) < 0) {
        context_.reset();
        return false;
      }
      key_ = key;
    }
    return sws_scale_frame(context_.get(), out, in) >= 0;
  }

 private:
  SwsPtr context_;
  std::array<int, 6> key_{};
};
using SwrPtr = std::unique_ptr<SwrContext, SwrFree>;

FramePtr makeFrame() {
  FramePtr frame(av_frame_alloc());
  if (!frame) throw std::bad_alloc();
  return frame;
}
PacketPtr makePacket() {
  PacketPtr packet(av_packet_alloc());
  if (!packet) throw std::bad_alloc();
  return packet;
}

Result<InputPtr> openInput(const std::string& path, bool ignoreEditLists) {
  quietMediaLibrary();
  AVFormatContext* raw = nullptr;
  AVDictionary* options = nullptr;
  // Edit lists are kept in the clocks of the tracks they cut; where a track's
  // clock is unusable they would cut away all but its first frames.
  if (ignoreEditLists) av_dict_set(&options, "ignore_editlist", "1", 0);
  int status = avformat_open_input(&raw, path.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (status < 0) return Result<InputPtr>::failure(AVError::make(AVError::Code::fileFormatNotRecognized, path, status));
  InputPtr input(raw);
  status = avformat_find_stream_info(raw, nullptr);
  if (status < 0) return Result<InputPtr>::failure(AVError::make(AVError::Code::fileFormatNotRecognized, path, status));
  return Result<InputPtr>::success(std::move(input));
}

CodecPtr openDecoder(const AVStream* stream, Code failure) {
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) fail(failure, std::string("no decoder for ") + avcodec_get_name(stream->codecpar->codec_id));
  CodecPtr context(avcodec_alloc_context3(codec));
  if (!context) throw std::bad_alloc();
  int status = avcodec_parameters_to_context(context.get(), stream->codecpar);
  if (status < 0) fail(failure, codec->name, status);
  context->pkt_timebase = stream->time_base;
  status = avcodec_open2(context.get(), codec, nullptr);
  if (status < 0) fail(failure, codec->name, status);
  return context;
}

CMTime timeOf(int64_t ticks, AVRational timeBase) {
  if (timeBase.num == 1) return CMTime::make(ticks, timeBase.den);
  return CMTime::make(av_rescale_q(ticks, timeBase, AVRational{1, 1000000}), 1000000);
}

// Ticks of `timeBase` in a time, rounded down; a very large value for infinity.
int64_t ticksOf(const CMTime& time, AVRational timeBase) {
  if (time.positiveInfinity) return INT64_MAX;
  if (!time.isNumeric()) return 0;
  return av_rescale_q_rnd(time.value, AVRational{1, time.timescale}, timeBase, AV_ROUND_DOWN);
}

int64_t endTicks(const CMTimeRange& range, AVRational timeBase) {
  if (range.duration.positiveInfinity || range.start.positiveInfinity) return INT64_MAX;
  int64_t start = ticksOf(range.start, timeBase);
  int64_t length = ticksOf(range.duration, timeBase);
  return length > INT64_MAX - start ? INT64_MAX : start + length;
}

VideoFrame rotated(VideoFrame source, int clockwise) {
  if (clockwise == 0) return source;
  bool swap = clockwise % 180 != 0;
  VideoFrame out(swap ? source.height : source.width, swap ? source.width : source.height);
  for (int y = 0; y < source.height; ++y) {
    for (int x = 0; x < source.width; ++x) {
      int ox = x, oy = y;
      switch (clockwise) {
        case 90: ox = source.height - 1 - y; oy = x; break;
        case 180: ox = source.width - 1 - x; oy = source.height - 1 - y; break;
        case 270: ox = y; oy = source.width - 1 - x; break;
      }
      std::copy_n(source.pixel(x, y), 4, out.pixel(ox, oy));
    }
  }
  return out;
}

// One audio track on its way into the mix: decoded, converted to the output's
// planar float layout and rate, and buffered until every track has reached
// the same instant.
struct AudioSource {
  int streamIndex = 0;
  CodecPtr decoder;
  SwrPtr resampler;
  std::vector<std::vector<float>> planes;  // one per output channel
  bool started = false;  // whether the first sample has arrived
  int64_t base = 0;      // output sample index of planes[c][0]
  int64_t skip = 0;      // samples still to drop because they lie before the time range
  bool ended = false;

  int64_t end() const { return started ? base + static_cast<int64_t>(planes[0].size()) : -1; }
};

// A video frame between decoding and encoding.
struct PendingFrame {
  int64_t sinceOrigin = 0;  // source time from the file's origin, in the video stream's time base
  FramePtr decoded;         // kept for a frame that the composition hands back unchanged
  std::shared_ptr<std::optional<Result<VideoFrame>>> composed;
};

// Decoding runs ahead of the composition and encoding behind it, on a thread
// of its own: the frames in between, in time order, and what stops either side.
struct VideoPipeline {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<PendingFrame> frames;
  bool noMoreFrames = false;
  bool stopped = false;
  std::optional<ExportFailure> failure;  // the encoding side's
  // What the composition sees of `stopped`; also set at once by a frame that
  // failed, so that the frames asked for after it are not composed.
  std::shared_ptr<std::atomic<bool>> compositionStopped = std::make_shared<std::atomic<bool>>(false);

  // With the mutex held.
  void stop() {
    stopped = true;
    *compositionStopped = true;
    changed.notify_all();
  }
};

}  // namespace

std::string localizedDescription(const AssetExportSession::ExportError& error) {
  const char* summary = "";
  switch (error.code) {
    case Code::noTracksToExport: summary = "The asset has no tracks to export"; break;
    case Code::cannotAddVideoReaderOutput: summary = "The video track cannot be read"; break;
    case Code::cannotAddVideoWriterInput: summary = "The video track cannot be written"; break;
    case Code::cannotAddAudioReaderOutput: summary = "An audio track cannot be read"; break;
    case Code::cannotAddAudioWriterInput: summary = "The audio track cannot be written"; break;
    case Code::cannotStartWriting: summary = "Writing the output file cannot start"; break;
    case Code::cannotStartReading: summary = "Reading the asset cannot start"; break;
    case Code::exportAlreadyStarted: summary = "The export was already started"; break;
    case Code::exportCancelled: summary = "The export was cancelled"; break;
  }
  return error.detail.empty() ? std::string(summary) : std::string(summary) + " (" + error.detail + ")";
}

struct AssetExportSession::Impl {
  std::shared_ptr<const AVURLAsset> asset;
  URL outputURL;
  std::string outputPath;
  ExportSettings settings;
  InputPtr input;

  std::atomic<bool> started{false};
  std::atomic<bool> cancelled{false};
  std::function<void(float)> progressHandler;

  // Reading.
  int videoStream = -1;
  // The clock of the video frames: the stream's own, or, where the container's
  // is unusable, one tick per frame at the track's rate, frames timed by their order.
  AVRational videoTimeBase{0, 1};
  bool videoTimedByOrder = false;
  int64_t videoFramesDecoded = 0;
  int videoRotation = 0;
  int32_t videoTrackID = 0;
  CodecPtr videoDecoder;
  std::vector<AudioSource> audioSources;
  int64_t originMicroseconds = 0;  // the file's common time origin
  double totalSeconds = 0;

  // Writing.
  OutputPtr output;
  bool outputFileCreated = false;
  CodecPtr videoEncoder;
  CodecPtr audioEncoder;
  AVStream* videoOut = nullptr;
  AVStream* audioOut = nullptr;
  Scaler toRGBA;        // decoding side
  Scaler sourceToRGBA;  // encoding side, for unchanged frames that need turning or scaling
  Scaler sourceToYUV;
  Scaler toYUV;
  std::shared_ptr<VideoPipeline> pipeline = std::make_shared<VideoPipeline>();
  std::mutex muxing;
  int64_t lastVideoPts = INT64_MIN;
  int64_t videoFrameTicks = 0;  // nominal frame duration in the video encoder's time base
  int64_t lastSourcePts = AV_NOPTS_VALUE;
  int64_t mixPosition = 0;  // output samples mixed so far

  void run();
  void setUpReading();
  void setUpWriting();
  void startReading();
  void transcode();
  void readAndDecode();
  void finishWriting();
  void discardOutput();

  int64_t originIn(AVRational timeBase) const { return av_rescale_q(originMicroseconds, AV_TIME_BASE_Q, timeBase); }
  void decodeVideo(const AVPacket* packet);
  void compose(const AVFrame* frame);
  VideoFrame uprightRGBA(const AVFrame* frame, Scaler& scaler) const;
  AVRational outputSampleAspectRatio() const;
  bool encodableAsDecoded(const AVFrame* frame) const {
    return videoRotation == 0 && frame->width == settings.video.width && frame->height == settings.video.height;
  }
  void encodeFrames();
  void encodePending(PendingFrame& pending);
  void encodeUnchanged(const AVFrame* decoded, int64_t pts);
  void encodeVideo(const VideoFrame& composed, int64_t pts);
  void encodeYUV(AVFrame* frame, int64_t pts);
  void decodeAudio(AudioSource& source, const AVPacket* packet);
  void mixAudio(bool draining);
  void sendToEncoder(AVCodecContext* encoder, AVStream* stream, const AVFrame* frame);
};

void AssetExportSession::Impl::setUpReading() {
  AVFormatContext* in = input.get();
  originMicroseconds = in->start_time != AV_NOPTS_VALUE ? in->start_time : 0;
  totalSeconds = asset->duration().isNumeric() ? asset->duration().seconds() : 0;
  bool anyTrack = false;
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    ::AVMediaType type = in->streams[i]->codecpar->codec_type;
    anyTrack = anyTrack || type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO;
  }
  if (!anyTrack) fail(Code::noTracksToExport, asset->url().path());

  // The asset read the file earlier: a file changed since then must not lead
  // the export to a stream that is not there.
  auto matches = [in](const AVAssetTrack& track, ::AVMediaType type) {
    return track.streamIndex >= 0 && static_cast<unsigned>(track.streamIndex) < in->nb_streams &&
           in->streams[track.streamIndex]->codecpar->codec_type == type;
  };
  for (const AVAssetTrack& track : asset->tracks()) {
    if (track.mediaType != platform::AVMediaType::video) continue;
    if (!matches(track, AVMEDIA_TYPE_VIDEO)) fail(Code::cannotAddVideoReaderOutput, "the file has changed");
    videoStream = track.streamIndex;
    videoTimeBase = in->streams[videoStream]->time_base;
    if (!track.hasUsableTimescale) {
      if (!(track.nominalFrameRate > 0) || !std::isfinite(track.nominalFrameRate))
        fail(Code::cannotAddVideoReaderOutput, "the video track has no usable frame times");
      videoTimedByOrder = true;
      videoTimeBase = av_inv_q(av_d2q(track.nominalFrameRate, 1000000));
    }
    videoRotation = track.preferredRotation;
    videoTrackID = track.trackID;
    break;
  }
  if (videoStream >= 0) videoDecoder = openDecoder(in->streams[videoStream], Code::cannotAddVideoReaderOutput);
  for (const AVAssetTrack& track : asset->tracks()) {
    if (track.mediaType != platform::AVMediaType::audio) continue;
    if (!matches(track, AVMEDIA_TYPE_AUDIO)) fail(Code::cannotAddAudioReaderOutput, "the file has changed");
    AudioSource source;
    source.streamIndex = track.streamIndex;
    source.decoder = openDecoder(in->streams[track.streamIndex], Code::cannotAddAudioReaderOutput);
    audioSources.push_back(std::move(source));
  }
}

// An anamorphic source (720 x 576 shown 4:3 or 16:9) would otherwise be
// shown squeezed. Where the frames keep the source's own pixel grid, they keep
// the shape of its pixels: the container's record first, then the video
// stream's, as FFmpeg's own tools read it. Turned a quarter, a pixel's sides
// swap. Frames resized to another size are laid out for that size, in square
// pixels, as is a source that records no shape.
AVRational AssetExportSession::Impl::outputSampleAspectRatio() const {
  const AVRational square{1, 1};
  AVStream* source = input->streams[videoStream];
  AVRational ratio = av_guess_sample_aspect_ratio(input.get(), source, nullptr);
  if (ratio.num <= 0 || ratio.den <= 0) return square;
  const bool turned = videoRotation % 180 != 0;
  const int64_t uprightWidth = turned ? source->codecpar->height : source->codecpar->width;
  const int64_t uprightHeight = turned ? source->codecpar->width : source->codecpar->height;
  if (settings.video.width != uprightWidth || settings.video.height != uprightHeight) return square;
  if (turned) std::swap(ratio.num, ratio.den);
  // H.264 records each side in 16 bits; the container gets the same figures.
  av_reduce(&ratio.num, &ratio.den, ratio.num, ratio.den, 65535);
  return ratio.num > 0 && ratio.den > 0 ? ratio : square;
}

void AssetExportSession::Impl::setUpWriting() {
  AVFormatContext* raw = nullptr;
  int status = avformat_alloc_output_context2(&raw, nullptr, "mp4", outputPath.c_str());
  if (status < 0 || !raw) fail(Code::cannotStartWriting, outputPath, status);
  output.reset(raw);

  if (videoStream >= 0) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) codec = avcodec_find_encoder(AV_CODEC_ID_H264);
    if (!codec) fail(Code::cannotAddVideoWriterInput, "no H.264 encoder");
    const ExportVideoSettings& video = settings.video;
    if (video.width <= 0 || video.height <= 0 || video.width > 16384 || video.height > 16384)
      fail(Code::cannotAddVideoWriterInput,
           "invalid size " + std::to_string(video.width) + "x" + std::to_string(video.height));
    videoEncoder.reset(avcodec_alloc_context3(codec));
    if (!videoEncoder) throw std::bad_alloc();
    AVCodecContext* encoder = videoEncoder.get();
    const AVStream* source = input->streams[videoStream];
    // H.264 in 4:2:0 holds only even sizes, and its cropping works in steps
    // of two as well: an odd size loses its last row or column.
    encoder->width = static_cast<int>(video.width & ~int64_t{1});
    encoder->height = static_cast<int>(video.height & ~int64_t{1});
    if (encoder->width == 0 || encoder->height == 0)
      fail(Code::cannotAddVideoWriterInput,
           "invalid size " + std::to_string(video.width) + "x" + std::to_string(video.height));
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder->time_base = videoTimeBase;
    AVRational frameRate = videoTimedByOrder ? av_inv_q(videoTimeBase)
                           : source->avg_frame_rate.num > 0 ? source->avg_frame_rate
                                                            : source->r_frame_rate;
    encoder->framerate = videoTimedByOrder ? frameRate : source->avg_frame_rate;
    if (frameRate.num > 0 && frameRate.den > 0)
      videoFrameTicks = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(frameRate), encoder->time_base));
    encoder->sample_aspect_ratio = outputSampleAspectRatio();
    if (output->oformat->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    // Rate control and profile stay the encoder's own; only its speed preset
    // is raised, since every detection re-encodes the whole video (about five
    // times faster than the default at 1280 x 720; see bench/video_export).
    if (std::string(codec->name) == "libx264") av_dict_set(&options, "preset", "veryfast", 0);
    status = avcodec_open2(encoder, codec, &options);
    av_dict_free(&options);
    if (status < 0) fail(Code::cannotAddVideoWriterInput, codec->name, status);
    videoOut = avformat_new_stream(output.get(), nullptr);
    if (!videoOut) throw std::bad_alloc();
    videoOut->time_base = encoder->time_base;
    // The container records it as well, or players that read only the container show square pixels.
    videoOut->sample_aspect_ratio = encoder->sample_aspect_ratio;
    status = avcodec_parameters_from_context(videoOut->codecpar, encoder);
    if (status < 0) fail(Code::cannotAddVideoWriterInput, codec->name, status);
  }

  if (!audioSources.empty()) {
    const ExportAudioSettings& audio = settings.audio;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) fail(Code::cannotAddAudioWriterInput, "no AAC encoder");
    int rate = static_cast<int>(audio.sampleRate);
    if (audio.channels < 1 || audio.channels > 8 || rate < 8000 || rate > 96000 || audio.bitRate <= 0)
      fail(Code::cannotAddAudioWriterInput, "invalid audio settings");
    audioEncoder.reset(avcodec_alloc_context3(codec));
    if (!audioEncoder) throw std::bad_alloc();
    AVCodecContext* encoder = audioEncoder.get();
    av_channel_layout_default(&encoder->ch_layout, audio.channels);
    encoder->sample_rate = rate;
    encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    encoder->bit_rate = audio.bitRate;
    encoder->time_base = AVRational{1, rate};
    if (output->oformat->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    status = avcodec_open2(encoder, codec, nullptr);
    if (status < 0) fail(Code::cannotAddAudioWriterInput, codec->name, status);
    audioOut = avformat_new_stream(output.get(), nullptr);
    if (!audioOut) throw std::bad_alloc();
    audioOut->time_base = encoder->time_base;
    status = avcodec_parameters_from_context(audioOut->codecpar, encoder);
    if (status < 0) fail(Code::cannotAddAudioWriterInput, codec->name, status);

    for (AudioSource& source : audioSources) {
      AVCodecContext* decoder = source.decoder.get();
      AVChannelLayout inLayout{};
      if (decoder->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || decoder->ch_layout.nb_channels == 0)
        av_channel_layout_default(&inLayout, std::max(decoder->ch_layout.nb_channels, 1));
      else
        av_channel_layout_copy(&inLayout, &decoder->ch_layout);
      SwrContext* resampler = nullptr;
      status = swr_alloc_set_opts2(&resampler, &encoder->ch_layout, encoder->sample_fmt, encoder->sample_rate,
                                   &inLayout, decoder->sample_fmt, decoder->sample_rate, 0, nullptr);
      av_channel_layout_uninit(&inLayout);
      source.resampler.reset(resampler);
      if (status < 0 || (status = swr_init(resampler)) < 0) fail(Code::cannotAddAudioReaderOutput, "resampler", status);
      source.planes.assign(static_cast<size_t>(audio.channels), {});
    }
  }

  if (!(output->oformat->flags & AVFMT_NOFILE)) {
    // The file holds every picture of the source (unblurred, when a caller only
    // reads the frames): for its owner's eyes alone, whatever the umask. The
    // library opens it later as it finds it, keeping that mode.
    const int fd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) fail(Code::cannotStartWriting, outputPath, AVERROR(errno));
    outputFileCreated = true;
    ::close(fd);
    status = avio_open(&output->pb, outputPath.c_str(), AVIO_FLAG_WRITE);
    if (status < 0) fail(Code::cannotStartWriting, outputPath, status);
  }
  AVDictionary* options = nullptr;
  if (settings.shouldOptimizeForNetworkUse) av_dict_set(&options, "movflags", "+faststart", 0);
  status = avformat_write_header(output.get(), &options);
  av_dict_free(&options);
  if (status < 0) fail(Code::cannotStartWriting, outputPath, status);
}

void AssetExportSession::Impl::startReading() {
  const CMTime& start = settings.timeRange.start;
  if (!start.isNumeric() || start.value < 0 || (settings.timeRange.duration.isNumeric() && settings.timeRange.duration.value < 0))
    fail(Code::cannotStartReading, "invalid time range");
  if (start.value == 0) return;
  int64_t target = originMicroseconds + ticksOf(start, AV_TIME_BASE_Q);
  int status = avformat_seek_file(input.get(), -1, INT64_MIN, target, target, AVSEEK_FLAG_BACKWARD);
  if (status < 0) fail(Code::cannotStartReading, asset->url().path(), status);
}

void AssetExportSession::Impl::sendToEncoder(AVCodecContext* encoder, AVStream* stream, const AVFrame* frame) {
  int status = avcodec_send_frame(encoder, frame);
  if (status < 0) fail(AVError::Code::encodeFailed, encoder->codec->name, status);
  PacketPtr packet = makePacket();
  while ((status = avcodec_receive_packet(encoder, packet.get())) >= 0) {
    // Without a duration the last video frame would not count in the track's length.
    if (packet->duration == 0 && encoder == videoEncoder.get()) packet->duration = videoFrameTicks;
    av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
    packet->stream_index = stream->index;
    std::lock_guard lock(muxing);  // audio and video are encoded on different threads
    status = av_interleaved_write_frame(output.get(), packet.get());
    if (status < 0) fail(AVError::Code::fileWriteFailed, outputPath, status);
  }
  if (status != AVERROR(EAGAIN) && status != AVERROR_EOF) fail(AVError::Code::encodeFailed, encoder->codec->name, status);
}

void AssetExportSession::Impl::decodeVideo(const AVPacket* packet) {
  int status = avcodec_send_packet(videoDecoder.get(), packet);
  if (status < 0 && status != AVERROR_EOF) fail(AVError::Code::decodeFailed, "video", status);
  FramePtr frame = makeFrame();
  while ((status = avcodec_receive_frame(videoDecoder.get(), frame.get())) >= 0) {
    compose(frame.get());
    av_frame_unref(frame.get());
  }
  if (status != AVERROR(EAGAIN) && status != AVERROR_EOF) fail(AVError::Code::decodeFailed, "video", status);
}

VideoFrame AssetExportSession::Impl::uprightRGBA(const AVFrame* frame, Scaler& scaler) const {
  // The scaler's vector code may write past the end of a row, so it writes
  // into the library's padded buffer, which is then copied out tightly.
  FramePtr rgba = makeFrame();
  rgba->format = AV_PIX_FMT_RGBA;
  rgba->width = frame->width;
  rgba->height = frame->height;
  int status = av_frame_get_buffer(rgba.get(), 0);
  if (status < 0) fail(AVError::Code::decodeFailed, "frame", status);
  if (!scaler.convert(frame, rgba.get())) fail(AVError::Code::decodeFailed, "unsupported pixel format", 0);
  VideoFrame source(frame->width, frame->height);
  for (int y = 0; y < frame->height; ++y)
    std::copy_n(rgba->data[0] + static_cast<ptrdiff_t>(y) * rgba->linesize[0], frame->width * 4, source.pixel(0, y));
  return rotated(std::move(source), videoRotation);
}

// Hands the frame to the composition without waiting for it: the frames
// asked for and not yet encoded are bounded, which bounds the memory too.
void AssetExportSession::Impl::compose(const AVFrame* frame) {
  const AVRational timeBase = videoTimeBase;
  int64_t pts = videoTimedByOrder ? originIn(timeBase) + videoFramesDecoded++ : frame->best_effort_timestamp;
  if (pts == AV_NOPTS_VALUE)
    pts = lastSourcePts == AV_NOPTS_VALUE ? originIn(timeBase) : lastSourcePts + std::max<int64_t>(frame->pkt_duration, 1);
  lastSourcePts = pts;
  int64_t sinceOrigin = pts - originIn(timeBase);
  int64_t rangeStart = ticksOf(settings.timeRange.start, timeBase);
  if (sinceOrigin < rangeStart || sinceOrigin >= endTicks(settings.timeRange, timeBase)) return;

  // Enough frames to keep every core busy rendering while the callbacks run.
  static const size_t window = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8);
  {
    std::unique_lock lock(pipeline->mutex);
    pipeline->changed.wait(lock, [&] { return pipeline->stopped || pipeline->frames.size() < window; });
    if (pipeline->failure) throw *pipeline->failure;
  }
  PendingFrame pending;
  pending.sinceOrigin = sinceOrigin;
  pending.decoded.reset(av_frame_clone(frame));
  if (!pending.decoded) throw std::bad_alloc();
  pending.composed = std::make_shared<std::optional<Result<VideoFrame>>>();
  const auto& composition = settings.videoComposition;
  if (!composition || !composition->compositor) {
    *pending.composed = Result<VideoFrame>::success(VideoFrame::passthrough(videoTrackID));
    std::lock_guard lock(pipeline->mutex);
    pipeline->frames.push_back(std::move(pending));
    pipeline->changed.notify_all();
    return;
  }
  AVAsynchronousVideoCompositionRequest request;
  request.compositionTime = timeOf(sinceOrigin, timeBase);
  request.sourceFrames.emplace(videoTrackID, uprightRGBA(frame, toRGBA));
  request.sourceFramesPassThrough = encodableAsDecoded(frame);
  request.exportStopped = pipeline->compositionStopped;
  // The compositor may finish on any thread, and a careless one twice: only
  // the first answer counts.
  auto finish = [pipeline = pipeline, composed = pending.composed](Result<VideoFrame> result) {
    std::lock_guard lock(pipeline->mutex);
    if (composed->has_value()) return;
    if (!result) *pipeline->compositionStopped = true;
    *composed = std::move(result);
    pipeline->changed.notify_all();
  };
  {
    std::lock_guard lock(pipeline->mutex);
    pipeline->frames.push_back(std::move(pending));
  }
  composition->compositor(std::move(request), std::move(finish));
}

// The encoding side: writes the composed frames in time order as they finish.
void AssetExportSession::Impl::encodeFrames() {
  VideoPipeline& shared = *pipeline;
  for (;;) {
    PendingFrame pending;
    {
      std::unique_lock lock(shared.mutex);
      shared.changed.wait(lock, [&] {
        return shared.stopped || (!shared.frames.empty() && shared.frames.front().composed->has_value()) ||
               (shared.frames.empty() && shared.noMoreFrames);
      });
      if (shared.stopped || shared.frames.empty()) return;
      pending = std::move(shared.frames.front());
      shared.frames.pop_front();
      shared.changed.notify_all();
    }
    try {
      encodePending(pending);
    } catch (ExportFailure& failure) {
      std::lock_guard lock(shared.mutex);
      shared.failure = std::move(failure);
      shared.stop();
      return;
    } catch (const std::exception& exception) {
      std::lock_guard lock(shared.mutex);
      shared.failure = ExportFailure{AVError::make(AVError::Code::encodeFailed, exception.what())};
      shared.stop();
      return;
    }
  }
}

void AssetExportSession::Impl::encodePending(PendingFrame& pending) {
  Result<VideoFrame>& composed = **pending.composed;
  if (!composed) throw ExportFailure{composed.error()};
  const int64_t pts = pending.sinceOrigin - ticksOf(settings.timeRange.start, videoTimeBase);
  if (composed.value().passthroughTrackID) {
    if (*composed.value().passthroughTrackID != videoTrackID)
      fail(AVError::Code::videoCompositionFailed, "no such source track", 0);
    encodeUnchanged(pending.decoded.get(), pts);
  } else {
    encodeVideo(composed.value(), pts);
  }
  if (progressHandler && totalSeconds > 0)
    progressHandler(static_cast<float>(std::clamp(timeOf(pending.sinceOrigin, videoTimeBase).seconds() / totalSeconds, 0.0, 1.0)));
}

// An upright source frame of the size asked for goes to the encoder without
// passing through RGBA; others take the composed frames' way.
void AssetExportSession::Impl::encodeUnchanged(const AVFrame* decoded, int64_t pts) {
  AVCodecContext* encoder = videoEncoder.get();
  if (!encodableAsDecoded(decoded)) return encodeVideo(uprightRGBA(decoded, sourceToRGBA), pts);
  FramePtr frame;
  if (decoded->format == encoder->pix_fmt) {
    // The decoded pixels, shared; none of the source frame's other
    // properties, which are the encoder's to choose.
    frame = makeFrame();
    frame->format = decoded->format;
    for (size_t i = 0; i < std::size(decoded->buf) && decoded->buf[i]; ++i) {
      frame->buf[i] = av_buffer_ref(decoded->buf[i]);
      if (!frame->buf[i]) throw std::bad_alloc();
    }
    std::copy(std::begin(decoded->data), std::end(decoded->data), std::begin(frame->data));
    std::copy(std::begin(decoded->linesize), std::end(decoded->linesize), std::begin(frame->linesize));
  } else {
    frame = makeFrame();
    frame->format = encoder->pix_fmt;
    frame->width = encoder->width;
    frame->height = encoder->height;
    int status = av_frame_get_buffer(frame.get(), 0);
    if (status < 0) fail(AVError::Code::encodeFailed, "frame", status);
    FramePtr cropped(av_frame_clone(decoded));
    if (!cropped) throw std::bad_alloc();
    cropped->width = encoder->width;
    cropped->height = encoder->height;
    if (!sourceToYUV.convert(cropped.get(), frame.get())) fail(AVError::Code::encodeFailed, "pixel conversion", 0);
  }
  // A frame of the size asked for is cropped to the encoder's even size.
  frame->width = encoder->width;
  frame->height = encoder->height;
  encodeYUV(frame.get(), pts);
}

void AssetExportSession::Impl::encodeVideo(const VideoFrame& composed, int64_t pts) {
  AVCodecContext* encoder = videoEncoder.get();
  if (composed.isEmpty() || composed.rgba.size() < static_cast<size_t>(composed.width) * composed.height * 4)
    fail(AVError::Code::videoCompositionFailed, "empty frame", 0);
  FramePtr frame = makeFrame();
  frame->format = encoder->pix_fmt;
  frame->width = encoder->width;
  frame->height = encoder->height;
  int status = av_frame_get_buffer(frame.get(), 0);
  if (status < 0) fail(AVError::Code::encodeFailed, "frame", status);
  // A frame of another size than the output is scaled to it.
  // A frame of the size asked for is cropped to the encoder's even size; a
  // frame of another size is scaled to it.
  bool asked = composed.width == settings.video.width && composed.height == settings.video.height;
  const int sourceWidth = asked ? encoder->width : composed.width;
  const int sourceHeight = asked ? encoder->height : composed.height;
  // The scaler may read past the end of a row: it reads a padded copy.
  FramePtr rgba = makeFrame();
  rgba->format = AV_PIX_FMT_RGBA;
  rgba->width = sourceWidth;
  rgba->height = sourceHeight;
  status = av_frame_get_buffer(rgba.get(), 0);
  if (status < 0) fail(AVError::Code::encodeFailed, "frame", status);
  for (int y = 0; y < sourceHeight; ++y)
    std::copy_n(composed.pixel(0, y), sourceWidth * 4, rgba->data[0] + static_cast<ptrdiff_t>(y) * rgba->linesize[0]);
  if (!toYUV.convert(rgba.get(), frame.get())) fail(AVError::Code::encodeFailed, "pixel conversion", 0);
  encodeYUV(frame.get(), pts);
}

void AssetExportSession::Impl::encodeYUV(AVFrame* frame, int64_t pts) {
  // The muxer needs strictly increasing times; a source with repeated
  // timestamps still yields a playable file.
  if (lastVideoPts != INT64_MIN && pts <= lastVideoPts) pts = lastVideoPts + 1;
  lastVideoPts = pts;
  frame->pts = pts;
  sendToEncoder(videoEncoder.get(), videoOut, frame);
}

void AssetExportSession::Impl::decodeAudio(AudioSource& source, const AVPacket* packet) {
  int status = avcodec_send_packet(source.decoder.get(), packet);
  if (status < 0 && status != AVERROR_EOF) fail(AVError::Code::decodeFailed, "audio", status);
  FramePtr frame = makeFrame();
  const AVStream* stream = input->streams[source.streamIndex];
  int rate = audioEncoder->sample_rate;
  int channels = audioEncoder->ch_layout.nb_channels;
  while ((status = avcodec_receive_frame(source.decoder.get(), frame.get())) >= 0) {
    if (!source.started) {
      int64_t pts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : originIn(stream->time_base);
      source.base = av_rescale_q(pts - originIn(stream->time_base), stream->time_base, AVRational{1, rate}) -
                    ticksOf(settings.timeRange.start, AVRational{1, rate});
      source.started = true;
      if (source.base < 0) source.skip = -source.base, source.base = 0;
    }
    int capacity = swr_get_out_samples(source.resampler.get(), frame->nb_samples);
    if (capacity < 0) fail(AVError::Code::decodeFailed, "resampler", capacity);
    std::vector<std::vector<float>> converted(channels, std::vector<float>(static_cast<size_t>(capacity)));
    std::vector<uint8_t*> out(channels);
    for (int c = 0; c < channels; ++c) out[c] = reinterpret_cast<uint8_t*>(converted[c].data());
    int produced = swr_convert(source.resampler.get(), out.data(), capacity,
                               const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    if (produced < 0) fail(AVError::Code::decodeFailed, "resampler", produced);
    const int dropped = static_cast<int>(std::min<int64_t>(source.skip, produced));
    source.skip -= dropped;
    for (int c = 0; c < channels; ++c)
      source.planes[c].insert(source.planes[c].end(), converted[c].begin() + dropped, converted[c].begin() + produced);
    av_frame_unref(frame.get());
  }
  if (status != AVERROR(EAGAIN) && status != AVERROR_EOF) fail(AVError::Code::decodeFailed, "audio", status);
}

void AssetExportSession::Impl::mixAudio(bool draining) {
  AVCodecContext* encoder = audioEncoder.get();
  const int channels = encoder->ch_layout.nb_channels;
  const int frameSize = encoder->frame_size > 0 ? encoder->frame_size : 1024;
  const bool smallLast = encoder->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME;
  int64_t limit = draining ? mixPosition : INT64_MAX;
  for (const AudioSource& source : audioSources) {
    if (draining) {
      limit = std::max(limit, source.end());
    } else if (!source.ended) {
      limit = std::min(limit, std::max(source.end(), mixPosition));
    }
  }
  limit = std::min(limit, endTicks(settings.timeRange, encoder->time_base) - ticksOf(settings.timeRange.start, encoder->time_base));
  while (limit - mixPosition >= frameSize || (draining && limit > mixPosition)) {
    int count = static_cast<int>(std::min<int64_t>(frameSize, limit - mixPosition));
    FramePtr frame = makeFrame();
    frame->format = encoder->sample_fmt;
    frame->sample_rate = encoder->sample_rate;
    frame->nb_samples = count < frameSize && !smallLast ? frameSize : count;
    av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout);
    int status = av_frame_get_buffer(frame.get(), 0);
    if (status < 0) fail(AVError::Code::encodeFailed, "audio frame", status);
    for (int c = 0; c < channels; ++c) {
      float* mixed = reinterpret_cast<float*>(frame->extended_data[c]);
      std::fill_n(mixed, frame->nb_samples, 0.0f);
      for (const AudioSource& source : audioSources) {
        if (!source.started) continue;
        const std::vector<float>& plane = source.planes[c];
        for (int i = 0; i < count; ++i) {
          int64_t at = mixPosition + i - source.base;
          if (at >= 0 && at < static_cast<int64_t>(plane.size())) mixed[i] += plane[static_cast<size_t>(at)];
        }
      }
      for (int i = 0; i < count; ++i) mixed[i] = std::clamp(mixed[i], -1.0f, 1.0f);
    }
    frame->pts = mixPosition;
    sendToEncoder(encoder, audioOut, frame.get());
    mixPosition += count;
    // Drop what every track has contributed.
    for (AudioSource& source : audioSources) {
      if (!source.started || mixPosition <= source.base) continue;
      int64_t used = std::min<int64_t>(mixPosition - source.base, static_cast<int64_t>(source.planes[0].size()));
      for (auto& plane : source.planes) plane.erase(plane.begin(), plane.begin() + used);
      source.base += used;
    }
  }
}

void AssetExportSession::Impl::transcode() {
  std::thread encoding;
  if (videoEncoder) encoding = std::thread([this] { encodeFrames(); });
  // Whatever way the reading side leaves, the encoding side stops and is gone first.
  struct Joiner {
    VideoPipeline& shared;
    std::thread& thread;
    ~Joiner() {
      if (!thread.joinable()) return;
      {
        std::lock_guard lock(shared.mutex);
        shared.stop();
      }
      thread.join();
    }
  } joiner{*pipeline, encoding};
  readAndDecode();
  if (encoding.joinable()) {
    {
      std::lock_guard lock(pipeline->mutex);
      pipeline->noMoreFrames = true;
      pipeline->changed.notify_all();
    }
    encoding.join();
    if (pipeline->failure) throw *pipeline->failure;
    if (pipeline->stopped) fail(AVError::Code::encodeFailed, "video", 0);
    // A video track that gave not one frame is damaged, not a silent video.
    if (lastVideoPts == INT64_MIN) fail(AVError::Code::decodeFailed, "no video frame in " + asset->url().path(), 0);
    sendToEncoder(videoEncoder.get(), videoOut, nullptr);
  }
  if (audioEncoder) {
    mixAudio(true);
    sendToEncoder(audioEncoder.get(), audioOut, nullptr);
  }
}

void AssetExportSession::Impl::readAndDecode() {
  PacketPtr packet = makePacket();
  int status = 0;
  while ((status = av_read_frame(input.get(), packet.get())) >= 0) {
    if (cancelled) fail(Code::exportCancelled, "");
    int index = packet->stream_index;
    if (index == videoStream && videoEncoder) {
      decodeVideo(packet.get());
    } else if (audioEncoder) {
      for (AudioSource& source : audioSources) {
        if (source.streamIndex != index) continue;
        decodeAudio(source, packet.get());
        mixAudio(false);
      }
    }
    av_packet_unref(packet.get());
  }
  if (status != AVERROR_EOF) fail(AVError::Code::decodeFailed, asset->url().path(), status);
  if (cancelled) fail(Code::exportCancelled, "");

  if (videoEncoder) decodeVideo(nullptr);
  if (audioEncoder) {
    for (AudioSource& source : audioSources) {
      decodeAudio(source, nullptr);
      source.ended = true;
    }
  }
}

void AssetExportSession::Impl::finishWriting() {
  int status = av_write_trailer(output.get());
  if (status < 0) fail(AVError::Code::fileWriteFailed, outputPath, status);
  if (output->pb) {
    status = avio_closep(&output->pb);
    if (status < 0) fail(AVError::Code::fileWriteFailed, outputPath, status);
  }
}

void AssetExportSession::Impl::discardOutput() {
  output.reset();  // closes the file before it goes
  if (outputFileCreated) {
    std::error_code ignored;
    std::filesystem::remove(outputPath, ignored);
  }
}

AssetExportSession::AssetExportSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AssetExportSession::~AssetExportSession() = default;

const URL& AssetExportSession::outputURL() const { return impl_->outputURL; }

Result<std::shared_ptr<AssetExportSession>> AssetExportSession::make(std::shared_ptr<const AVURLAsset> asset,
                                                                     URL outputURL, ExportSettings settings) {
  using Made = Result<std::shared_ptr<AssetExportSession>>;
  if (!asset) return Made::failure(AVError::make(AVError::Code::fileFormatNotRecognized, "no asset"));
  if (asset->loadError()) return Made::failure(*asset->loadError());
  const std::string outputPath = outputURL.path();
  std::error_code code;
  if (std::filesystem::symlink_status(outputPath, code).type() != std::filesystem::file_type::not_found)
    return Made::failure(AVError::make(AVError::Code::fileAlreadyExists, outputPath));
  const std::string directory = outputURL.deletingLastPathComponent().path();
  if (!std::filesystem::is_directory(directory, code))
    return Made::failure(AVError::make(AVError::Code::noSuchOutputDirectory, directory));
  const auto& tracks = asset->tracks();
  const bool untimedTrack =
      std::any_of(tracks.begin(), tracks.end(), [](const AVAssetTrack& t) { return !t.hasUsableTimescale; });
  auto input = openInput(asset->url().path(), untimedTrack);
  if (!input) return Made::failure(input.error());

  auto impl = std::make_unique<Impl>();
  impl->asset = std::move(asset);
  impl->outputURL = std::move(outputURL);
  impl->outputPath = outputPath;
  impl->settings = std::move(settings);
  impl->input = std::move(input).value();
  return Made::success(std::shared_ptr<AssetExportSession>(new AssetExportSession(std::move(impl))));
}

void AssetExportSession::Impl::run() {
  try {
    setUpReading();
    startReading();
    setUpWriting();
    transcode();
    finishWriting();
  } catch (ExportFailure& failure) {
    discardOutput();
    throw;
  } catch (const std::exception& exception) {
    discardOutput();
    throw ExportFailure{AVError::make(AVError::Code::encodeFailed, exception.what())};
  }
}

void AssetExportSession::exportAsynchronously(std::function<void(float)> progressHandler,
                                              std::function<void(std::optional<Error>)> completion) {
  auto report = [completion = std::move(completion)](std::optional<Error> error) {
    DispatchQueue::main().async([completion, error = std::move(error)] {
      if (completion) completion(error);
    });
  };
  if (impl_->started.exchange(true)) {
    report(Error(ExportError{Code::exportAlreadyStarted, ""}));
    return;
  }
  impl_->progressHandler = std::move(progressHandler);
  // The thread holds the session until its export has ended.
  std::thread([self = shared_from_this(), report] {
    std::optional<Error> error;
    try {
      self->impl_->run();
    } catch (ExportFailure& failure) {
      error = std::move(failure.error);
    }
    report(std::move(error));
  }).detach();
}

void AssetExportSession::cancelExport() { impl_->cancelled = true; }

}  // namespace platform
