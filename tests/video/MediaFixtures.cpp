/*
 * Builds small synthetic MP4 files with FFmpeg, decodes them back, and measures the results for
 * video tests. writeTestVideo draws each frame in RGB: a background or texture, an optional plate
 * and a square that slides across the frame. It converts each frame to YUV 4:2:0, encodes it, adds
 * one AAC sine-tone track per entry in toneHertz, and muxes everything. squareX, squareRect and
 * plateRect give tests the same positions the drawing uses. decodeVideo records every stream's
 * metadata, then decodes only the first video stream into RGBA frames and the first audio stream
 * into channel-0 float samples. The remaining helpers locate and edit 32-bit box fields by text
 * search, score tones and pixel colours, and give each test process its own scratch folder.
 */
#include "MediaFixtures.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace fixtures {

namespace {

// Zero and positive statuses pass; a negative FFmpeg status becomes a runtime_error that names the
// step and carries FFmpeg's own error text.
void check(int status, const char* what) {
  if (status < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(status, text, sizeof text);
    throw std::runtime_error(std::string(what) + ": " + text);
  }
}

// The destructor frees only the codec context, because the stream belongs to the output format
// context and is freed with it.
struct Encoder {
  AVCodecContext* context = nullptr;
  AVStream* stream = nullptr;
  ~Encoder() { avcodec_free_context(&context); }
};

// Sends one frame, or nullptr to start flushing, then writes every packet the encoder has ready;
// frameTicks is one frame's length in the encoder's time base.
void drain(AVFormatContext* output, Encoder& encoder, const AVFrame* frame, int64_t frameTicks = 1) {
  check(avcodec_send_frame(encoder.context, frame), "send frame");
  AVPacket* packet = av_packet_alloc();
  int status;
  while ((status = avcodec_receive_packet(encoder.context, packet)) >= 0) {
    // Video frames last one nominal frame; without it the last frame would
    // have no duration.
    if (encoder.context->codec_type == AVMEDIA_TYPE_VIDEO && packet->duration == 0) packet->duration = frameTicks;
    // Packets come out in the encoder's time base, but the muxer may have changed the stream's
    // time base when it wrote the header, so timestamps must be converted before writing.
    av_packet_rescale_ts(packet, encoder.context->time_base, encoder.stream->time_base);
    packet->stream_index = encoder.stream->index;
    check(av_interleaved_write_frame(output, packet), "write");
  }
  av_packet_free(&packet);
  // The packet is freed before the check so an error does not leak it; EAGAIN (the encoder wants
  // more input) and EOF (a flush has finished) are the normal ways the loop ends.
  if (status != AVERROR(EAGAIN) && status != AVERROR_EOF) check(status, "receive packet");
}

}  // namespace

// A quarter of the height but never below 4 pixels: height 240 gives 60, height 12 gives 4.
int squareSize(const TestVideo& video) { return std::max(4, video.height / 4); }

// For 320x240 this gives x 32, y 180, width 106, height 30.
PixelRect plateRect(const TestVideo& video) {
  return {video.width / 10, video.height * 3 / 4, video.width / 3, video.height / 8};
}

PixelRect squareRect(const TestVideo& video, int k) {
  return {squareX(video, k), video.height / 3, squareSize(video), squareSize(video)};
}

// The square moves linearly from x 0 on the first frame to width minus size on the last. For
// example, 320x240 with 5 frames gives a travel of 260, so frame 2 sits at 130. A single frame
// stays at 0, which avoids dividing by zero.
int squareX(const TestVideo& video, int k) {
  int travel = video.width - squareSize(video);
  return video.frameCount > 1 ? travel * k / (video.frameCount - 1) : 0;
}

void writeTestVideo(const std::filesystem::path& path, const TestVideo& video) {
  // Silences FFmpeg logging for the whole process, not just this call.
  av_log_set_level(AV_LOG_QUIET);
  // A late start or irregular frame times need a finer clock than one tick a frame.
  const bool finerClock = video.videoStartSeconds != 0 || !video.frameSeconds.empty();
  // On the coarse clock one tick is one frame (30000/1001 fps gives a time base of 1001/30000), so
  // a frame's pts is simply its index.
  const AVRational videoTimeBase = finerClock ? AVRational{1, 90000}
                                              : AVRational{video.framesPerSecondDenominator, video.framesPerSecond};
  // Seconds per frame; for example, 1001/30000 gives about 0.0334.
  const double frameSpacing = double(video.framesPerSecondDenominator) / video.framesPerSecond;
  // Rounds to the nearest tick; 1/30 s on the 90 kHz clock is 3000 ticks.
  auto frameTicks = [&](double seconds) { return static_cast<int64_t>(std::llround(seconds / av_q2d(videoTimeBase))); };
  // Frames listed in frameSeconds use that time, later frames fall back to index times spacing,
  // and both are shifted by videoStartSeconds. With a start of 0.5 s at 30 fps, an unlisted frame
  // 3 is at 0.6 s, which is 54000 ticks.
  auto framePts = [&](int k) -> int64_t {
    if (!finerClock) return k;
    double at = k < static_cast<int>(video.frameSeconds.size()) ? video.frameSeconds[k] : k * frameSpacing;
    return frameTicks(video.videoStartSeconds + at);
  };
  AVFormatContext* output = nullptr;
  // The mp4 muxer is chosen explicitly, so the file extension does not matter.
  check(avformat_alloc_output_context2(&output, nullptr, "mp4", path.c_str()), "output");
  // Closes the file handle, if one was opened, and frees the context, whether the function returns
  // or throws.
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> guard(output, [](AVFormatContext* c) {
    if (c->pb) avio_closep(&c->pb);
    avformat_free_context(c);
  });

  // libx264 gets no bit rate and is steered by the crf option instead. The results of av_opt_set
  // are not checked, so encoders without preset or crf still open.
  auto addVideo = [&](Encoder& encoder) {
    const AVCodec* codec = avcodec_find_encoder_by_name(video.videoCodec.c_str());
    if (!codec) throw std::runtime_error("no encoder " + video.videoCodec);
    encoder.context = avcodec_alloc_context3(codec);
    encoder.context->width = video.width;
    encoder.context->height = video.height;
    encoder.context->pix_fmt = AV_PIX_FMT_YUV420P;
    if (video.videoCodec != "libx264") encoder.context->bit_rate = 2000000;
    encoder.context->time_base = videoTimeBase;
    encoder.context->framerate = AVRational{video.framesPerSecond, video.framesPerSecondDenominator};
    encoder.context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // This ratio goes into the encoded bitstream; containerAspectRatio below can make the
    // container disagree with it.
    encoder.context->sample_aspect_ratio = AVRational{video.sampleAspectRatio.first, video.sampleAspectRatio.second};
    av_opt_set(encoder.context->priv_data, "preset", "ultrafast", 0);
    av_opt_set(encoder.context->priv_data, "crf", "12", 0);
    check(avcodec_open2(encoder.context, codec, nullptr), "open h264");
    encoder.stream = avformat_new_stream(output, nullptr);
    // This is only the starting time base; avformat_write_header may replace it, which is why
    // drain rescales.
    encoder.stream->time_base = encoder.context->time_base;
    check(avcodec_parameters_from_context(encoder.stream->codecpar, encoder.context), "video parameters");
    // The muxer writes the container's record from the stream's parameters;
    // the stream's own header is already in the encoder's extradata.
    if (video.containerAspectRatio) {
      // Both the parameters and the stream carry the override, so the container's record differs
      // from the ratio written in the bitstream.
      const AVRational container{video.containerAspectRatio->first, video.containerAspectRatio->second};
      encoder.stream->codecpar->sample_aspect_ratio = container;
      encoder.stream->sample_aspect_ratio = container;
    }
    if (video.rotation != 0) {
      auto* matrix = reinterpret_cast<int32_t*>(
          av_stream_new_side_data(encoder.stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
      av_display_rotation_set(matrix, video.rotation);  // clockwise degrees
    }
  };
  // Uses planar float input and the default layout for the channel count. The time base is one
  // tick per sample, so audio pts count samples.
  auto addAudio = [&](Encoder& encoder) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    encoder.context = avcodec_alloc_context3(codec);
    av_channel_layout_default(&encoder.context->ch_layout, video.audioChannels);
    encoder.context->sample_rate = video.audioSampleRate;
    encoder.context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    encoder.context->bit_rate = 96000;
    encoder.context->time_base = AVRational{1, video.audioSampleRate};
    encoder.context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(encoder.context, codec, nullptr), "open aac");
    encoder.stream = avformat_new_stream(output, nullptr);
    encoder.stream->time_base = encoder.context->time_base;
    check(avcodec_parameters_from_context(encoder.stream->codecpar, encoder.context), "audio parameters");
  };

  Encoder videoEncoder;
  std::vector<Encoder> audioEncoders(video.toneHertz.size());
  // Streams get indexes in the order they are created: with audioFirst the first tone track
  // becomes stream 0, video stream 1, and the other tracks follow.
  if (video.audioFirst && !audioEncoders.empty()) {
    addAudio(audioEncoders[0]);
    addVideo(videoEncoder);
    for (size_t i = 1; i < audioEncoders.size(); ++i) addAudio(audioEncoders[i]);
  } else {
    addVideo(videoEncoder);
    for (auto& encoder : audioEncoders) addAudio(encoder);
  }

  // The file is opened only after all streams exist, and the header can be written only after
  // that.
  check(avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE), "open file");
  AVDictionary* options = nullptr;
  // If both flags are set, AV_DICT_APPEND joins the strings directly into
  // "+faststart+frag_keyframe+empty_moov"; the leading '+' keeps the flags separate.
  if (video.indexAtFront) av_dict_set(&options, "movflags", "+faststart", 0);
  if (video.fragmented) av_dict_set(&options, "movflags", "+frag_keyframe+empty_moov", AV_DICT_APPEND);
  check(avformat_write_header(output, &options), "header");
  av_dict_free(&options);

  // Video: RGB drawn, then converted.
  AVFrame* rgb = av_frame_alloc();
  rgb->format = AV_PIX_FMT_RGB24;
  rgb->width = video.width;
  rgb->height = video.height;
  // Alignment 0 lets FFmpeg choose row padding, so rows must be addressed through linesize, not
  // width.
  check(av_frame_get_buffer(rgb, 0), "rgb frame");
  AVFrame* yuv = av_frame_alloc();
  yuv->format = AV_PIX_FMT_YUV420P;
  yuv->width = video.width;
  yuv->height = video.height;
  check(av_frame_get_buffer(yuv, 0), "yuv frame");
  // The conversion keeps the size and changes only the pixel format.
  SwsContext* sws = sws_getContext(video.width, video.height, AV_PIX_FMT_RGB24, video.width, video.height,
                                   AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
  int side = squareSize(video);
  for (int k = 0; k < video.frameCount; ++k) {
    // The encoder may still hold a reference to the previous frame's buffer, so this gives yuv a
    // buffer of its own before the next conversion writes into it.
    check(av_frame_make_writable(yuv), "writable");
    for (int y = 0; y < video.height; ++y) {
      uint8_t* row = rgb->data[0] + y * rgb->linesize[0];
      for (int x = 0; x < video.width; ++x) {
        // These bounds match squareRect(video, k), so tests can check the square where the helper
        // says it is.
        bool inSquare = x >= squareX(video, k) && x < squareX(video, k) + side && y >= video.height / 3 &&
                        y < video.height / 3 + side;
        PixelRect plate = plateRect(video);
        // The plate is drawn only when plateColour is set; where the plate and the square overlap,
        // the square wins.
        bool inPlate = video.plateColour && x >= plate.x && x < plate.x + plate.width && y >= plate.y &&
                       y < plate.y + plate.height;
        const unsigned char* colour = inSquare ? video.squareColour.data() : inPlate ? video.plateColour->data() : kBackground;
        // The texture replaces only the background, never the square or plate. It shifts 2 pixels
        // per frame because u is x + 2k. Grain adds 0 to 15 to every channel, so red stays within
        // 20 to 98.
        if (!inSquare && !inPlate && video.textured) {
          const unsigned u = static_cast<unsigned>(x + 2 * k);
          const unsigned grain = ((u * 73856093u) ^ (static_cast<unsigned>(y) * 19349663u)) >> 7 & 15u;
          const unsigned char textured[3] = {static_cast<unsigned char>(20 + (u & 127) / 2 + grain),
                                             static_cast<unsigned char>(40 + (y & 127) / 2 + grain),
                                             static_cast<unsigned char>(90 + grain)};
          std::memcpy(row + 3 * x, textured, 3);
          continue;
        }
        std::memcpy(row + 3 * x, colour, 3);
      }
    }
    // The whole frame is converted in one call, from row 0 through the full height.
    sws_scale(sws, rgb->data, rgb->linesize, 0, video.height, yuv->data, yuv->linesize);
    yuv->pts = framePts(k);
    // On the coarse clock frameTicks(frameSpacing) is exactly 1, which matches one tick per frame.
    drain(output, videoEncoder, yuv, frameTicks(frameSpacing));
  }
  // A null frame flushes the frames the encoder is still holding, so the last ones are written
  // with the same nominal duration.
  drain(output, videoEncoder, nullptr, frameTicks(frameSpacing));
  sws_freeContext(sws);
  av_frame_free(&rgb);
  av_frame_free(&yuv);

  // Audio: from time 0 to the end of the video.
  double audioSeconds = video.audioSeconds >= 0 ? video.audioSeconds
                                                : video.videoStartSeconds + video.frameCount * frameSpacing;
  // A negative audioSeconds selects the default, which covers the video's start plus all its
  // frames. For example, 2 s at 48000 Hz gives 96000 samples.
  auto total = static_cast<int64_t>(std::llround(video.audioSampleRate * audioSeconds));
  for (size_t t = 0; t < audioEncoders.size(); ++t) {
    Encoder& encoder = audioEncoders[t];
    // Each frame holds the encoder's fixed frame size, except the last, which holds the rest. With
    // a size of 1024, 96000 samples make 93 full frames and one of 768.
    int frameSize = encoder.context->frame_size;
    AVFrame* frame = av_frame_alloc();
    for (int64_t at = 0; at < total; at += frameSize) {
      frame->nb_samples = static_cast<int>(std::min<int64_t>(frameSize, total - at));
      frame->format = AV_SAMPLE_FMT_FLTP;
      frame->sample_rate = video.audioSampleRate;
      // The layout and buffer are set again on every pass because av_frame_unref at the end of the
      // loop releases them.
      av_channel_layout_copy(&frame->ch_layout, &encoder.context->ch_layout);
      check(av_frame_get_buffer(frame, 0), "audio frame");
      // Every channel gets the same tone at amplitude 0.4. Its phase comes from the absolute
      // sample index, so the wave runs on without a break across frame boundaries.
      for (int c = 0; c < video.audioChannels; ++c) {
        auto* samples = reinterpret_cast<float*>(frame->extended_data[c]);
        for (int i = 0; i < frame->nb_samples; ++i)
          samples[i] = 0.4f * static_cast<float>(std::sin(2 * M_PI * video.toneHertz[t] * double(at + i) / video.audioSampleRate));
      }
      // audioStartSeconds moves the track's timestamps later, while the tone's phase still starts
      // at zero.
      frame->pts = at + std::llround(video.audioStartSeconds * video.audioSampleRate);
      drain(output, encoder, frame);
      av_frame_unref(frame);
    }
    // Each track is flushed on its own before the next one is encoded.
    drain(output, encoder, nullptr);
    av_frame_free(&frame);
  }
  // The trailer completes the file; with faststart the muxer moves the index to the front at this
  // point.
  check(av_write_trailer(output), "trailer");
}

namespace {

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Where the field lies in the file's bytes.
size_t boxField(const std::string& bytes, const std::string& type, size_t offset, int occurrence) {
  // Occurrence 0 returns the first match of the type text. Each further pass searches from one
  // byte past the previous match, so occurrence 2 returns the third match.
  size_t at = std::string::npos;
  for (int seen = -1; seen < occurrence; ++seen) {
    at = bytes.find(type, at == std::string::npos ? 0 : at + 1);
    if (at == std::string::npos) throw std::runtime_error("no box " + type);
  }
  // Four bytes must lie at the offset, which is counted from the first byte of the type text.
  if (at + offset + 4 > bytes.size()) throw std::runtime_error("box " + type + " is too short");
  return at + offset;
}

}  // namespace

// Writes the value big-endian, so 0x01020304 becomes the bytes 01 02 03 04, then rewrites the
// whole file.
void patchBoxField(const std::filesystem::path& path, const std::string& type, size_t offset, uint32_t value,
                   int occurrence) {
  std::string bytes = readAll(path);
  const size_t at = boxField(bytes, type, offset, occurrence);
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
  // Truncating means the file gets exactly the patched bytes, which are the same length as before.
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Reverses patchBoxField by reading the same four bytes big-endian.
uint32_t readBoxField(const std::filesystem::path& path, const std::string& type, size_t offset, int occurrence) {
  const std::string bytes = readAll(path);
  const size_t at = boxField(bytes, type, offset, occurrence);
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

DecodedVideo decodeVideo(const std::filesystem::path& path) {
  av_log_set_level(AV_LOG_QUIET);
  DecodedVideo decoded;
  {
    // Looks only at the first 64 KiB. The index counts as first when "moov" appears there before
    // any "mdat", or when "mdat" does not appear at all.
    std::ifstream file(path, std::ios::binary);
    std::vector<char> head(64 * 1024);
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::string bytes(head.data(), static_cast<size_t>(file.gcount()));
    auto moov = bytes.find("moov"), mdat = bytes.find("mdat");
    decoded.indexAtFront = moov != std::string::npos && (mdat == std::string::npos || moov < mdat);
  }
  AVFormatContext* input = nullptr;
  check(avformat_open_input(&input, path.c_str(), nullptr, nullptr), "open");
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> guard(input, [](AVFormatContext* c) { avformat_close_input(&c); });
  check(avformat_find_stream_info(input, nullptr), "stream info");
  // The format duration is in AV_TIME_BASE units; a missing value reads as 0 seconds.
  decoded.durationSeconds = input->duration != AV_NOPTS_VALUE ? input->duration / double(AV_TIME_BASE) : 0;
  // A ratio with any part zero or negative reads as {0, 1}; otherwise it is reduced, so 32:24
  // becomes {4, 3}.
  auto reduced = [](AVRational ratio) {
    if (ratio.num <= 0 || ratio.den <= 0) return std::pair<int, int>{0, 1};
    av_reduce(&ratio.num, &ratio.den, ratio.num, ratio.den, INT_MAX);
    return std::pair<int, int>{ratio.num, ratio.den};
  };

  int videoIndex = -1, audioIndex = -1;
  // Only the chosen streams get a decoder; all others stay null, so their packets are skipped
  // during reading.
  std::vector<AVCodecContext*> decoders(input->nb_streams, nullptr);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    const AVCodecParameters* p = stream->codecpar;
    DecodedStream info;
    info.mediaType = p->codec_type == AVMEDIA_TYPE_VIDEO ? "video" : p->codec_type == AVMEDIA_TYPE_AUDIO ? "audio" : "other";
    info.codec = avcodec_get_name(p->codec_id);
    info.width = p->width;
    info.height = p->height;
    info.channels = p->ch_layout.nb_channels;
    info.sampleRate = p->sample_rate;
    info.bitRate = p->bit_rate;
    if (p->codec_type == AVMEDIA_TYPE_VIDEO && p->format >= 0)
      info.pixelFormat = av_get_pix_fmt_name(static_cast<AVPixelFormat>(p->format));
    info.durationSeconds = stream->duration != AV_NOPTS_VALUE ? stream->duration * av_q2d(stream->time_base) : 0;
    info.startSeconds = stream->start_time != AV_NOPTS_VALUE ? stream->start_time * av_q2d(stream->time_base) : 0;
    info.containerAspectRatio = reduced(stream->sample_aspect_ratio);
    decoded.streams.push_back(info);
    // Metadata is kept for every stream, but only the first video stream and the first audio
    // stream are decoded.
    bool wanted = (p->codec_type == AVMEDIA_TYPE_VIDEO && videoIndex < 0) || (p->codec_type == AVMEDIA_TYPE_AUDIO && audioIndex < 0);
    if (!wanted) continue;
    (p->codec_type == AVMEDIA_TYPE_VIDEO ? videoIndex : audioIndex) = static_cast<int>(i);
    const AVCodec* codec = avcodec_find_decoder(p->codec_id);
    decoders[i] = avcodec_alloc_context3(codec);
    check(avcodec_parameters_to_context(decoders[i], p), "decoder parameters");
    // Gives the decoder the stream's time base so it can interpret packet timestamps, which
    // best_effort_timestamp below relies on.
    decoders[i]->pkt_timebase = stream->time_base;
    check(avcodec_open2(decoders[i], codec, nullptr), "open decoder");
  }
  if (audioIndex >= 0) decoded.audioSampleRate = input->streams[audioIndex]->codecpar->sample_rate;

  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  // Takes every frame the decoder has ready; each one is unreferenced after use so the same
  // AVFrame can be reused.
  auto receive = [&](int index) {
    while (avcodec_receive_frame(decoders[index], frame) >= 0) {
      if (index == videoIndex) {
        platform::VideoFrame rgba(frame->width, frame->height);
        // A new scaler is made and freed for each frame, built from that frame's own size and
        // format.
        SwsContext* sws = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                         frame->width, frame->height, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        // The scaler may write past a row's end: convert into a padded buffer.
        AVFrame* padded = av_frame_alloc();
        padded->format = AV_PIX_FMT_RGBA;
        padded->width = frame->width;
        padded->height = frame->height;
        check(av_frame_get_buffer(padded, 0), "rgba frame");
        sws_scale(sws, frame->data, frame->linesize, 0, frame->height, padded->data, padded->linesize);
        // Copies width * 4 bytes per row, leaving the padding out of the VideoFrame.
        for (int y = 0; y < frame->height; ++y)
          std::memcpy(rgba.pixel(0, y), padded->data[0] + y * padded->linesize[0], frame->width * 4);
        av_frame_free(&padded);
        sws_freeContext(sws);
        decoded.frames.push_back(std::move(rgba));
        // Frame times are in seconds, taken from the stream's time base, so a late video start
        // shows up here.
        decoded.frameSeconds.push_back(frame->best_effort_timestamp * av_q2d(input->streams[index]->time_base));
        decoded.frameAspectRatios.push_back(reduced(frame->sample_aspect_ratio));
      } else if (frame->format == AV_SAMPLE_FMT_FLTP) {
        auto* samples = reinterpret_cast<const float*>(frame->extended_data[0]);
        decoded.audio.insert(decoded.audio.end(), samples, samples + frame->nb_samples);
      }
      av_frame_unref(frame);
    }
  };
  int status;
  // Reading stops at the first negative status, whether end of file or an error.
  while ((status = av_read_frame(input, packet)) >= 0) {
    int index = packet->stream_index;
    if (decoders[index]) {
      check(avcodec_send_packet(decoders[index], packet), "decode");
      receive(index);
    }
    av_packet_unref(packet);
  }
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (!decoders[i]) continue;
    // A null packet puts the decoder into draining mode; its status is not checked, and receive
    // then collects the remaining frames.
    avcodec_send_packet(decoders[i], nullptr);
    receive(static_cast<int>(i));
    avcodec_free_context(&decoders[i]);
  }
  av_packet_free(&packet);
  av_frame_free(&frame);
  return decoded;
}

// Uses the Goertzel recurrence for a single frequency and divides the bin power by what a pure
// tone with the signal's energy would put there. The result is near 1 for a clean tone on the bin
// and near 0 when the tone is absent. At 1000 Hz and 48000 Hz the coefficient is about 1.983.
double toneStrength(const std::vector<float>& samples, int sampleRate, double hertz) {
  if (samples.empty()) return 0;
  double coefficient = 2 * std::cos(2 * M_PI * hertz / sampleRate);
  double s1 = 0, s2 = 0, energy = 0;
  for (float x : samples) {
    double s0 = x + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
    energy += double(x) * x;
  }
  double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  // A pure tone puts N * energy / 2 into its bin.
  return energy > 0 ? power / (samples.size() * energy / 2) : 0;
}

// Mean absolute difference per channel over the rectangle, from 0 to 255, using only the first
// three bytes of each pixel. For example, (10,20,30) against (13,20,24) gives (3+0+6)/3 = 3. An
// empty rectangle gives 0.
double meanDistance(const platform::VideoFrame& frame, int x, int y, int width, int height, const unsigned char rgb[3]) {
  double total = 0;
  int count = 0;
  for (int j = y; j < y + height; ++j)
    for (int i = x; i < x + width; ++i) {
      const uint8_t* p = frame.pixel(i, j);
      total += std::abs(p[0] - rgb[0]) + std::abs(p[1] - rgb[1]) + std::abs(p[2] - rgb[2]);
      ++count;
    }
  return count ? total / (3.0 * count) : 0;
}

// Named after the test and the process: two runs of one build's tests at once
// would otherwise each empty the folder the other is writing into, and an
// export in flight would lose its file. Folders of runs that have ended go.
std::filesystem::path scratchDirectory(const std::string& name) {
  namespace fs = std::filesystem;
  // The work directory is fixed at build time; errors while listing it are ignored, so a missing
  // directory just skips the cleanup.
  const fs::path work(HAZEON_TEST_WORK_DIR);
  const std::string prefix = name + ".";
  std::vector<fs::path> ended;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(work, ignored)) {
    const std::string folder = entry.path().filename().string();
    // Only folders named as name, a dot and then digits count as runs of this test.
    if (folder.size() <= prefix.size() || folder.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string run = folder.substr(prefix.size());
    // Allowing at most nine digits keeps std::stol and the pid_t cast in range.
    if (run.size() > 9 || run.find_first_not_of("0123456789") != std::string::npos) continue;
    // Signal 0 only tests whether the process exists. Only ESRCH marks a run as ended, so a live
    // process owned by another user keeps its folder.
    if (::kill(static_cast<pid_t>(std::stol(run)), 0) != 0 && errno == ESRCH) ended.push_back(entry.path());
  }
  for (const fs::path& folder : ended) fs::remove_all(folder, ignored);
  const fs::path directory = work / (prefix + std::to_string(::getpid()));
  // Clears any folder left by an earlier process with the same id. Unlike the cleanup above, these
  // calls throw on failure.
  fs::remove_all(directory);
  fs::create_directories(directory);
  return directory;
}

}  // namespace fixtures
