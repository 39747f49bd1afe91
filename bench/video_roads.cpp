// The two video roads against a plain FFmpeg transcode of the same clip, on
// 10 s, 30 frames/s clips with a 440 Hz tone made at start (1280 x 720 and
// 1920 x 1080, grainy drifting background so that the encoder has real work):
//
// - transcode: decode, libx264 "veryfast", AAC 128 kbit/s 44.1 kHz stereo;
// - detect: detectObjects with the shipped models; its rate is set against
//   the rate the models alone allow, 1 / (640 forward + 1280 forward /
//   (numberOfFramesToSkip + 1)), the forward times measured on a
//   photograph-like input right before and right after the road (the mean of
//   the two, as the machine's load drifts);
// - anonymize: anonymizeVideo with a given result (two elements a frame, so
//   no model runs), set against the transcode of the same repetition.
//
// Every repetition runs the transcode and the road back to back, so that the
// ratios pair runs under the same machine load. "peak MB" is the process's
// peak resident memory during the road (the kernel's high-water mark, reset
// before it), models included; "road MB" is how far that peak rose above what
// was resident when the road started. The anonymize_length case compares a
// 10 s and a 2 min clip.
//   build/bin/bench_video_roads --benchmark_repetitions=3
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <string>

#include "Hazeon_SDK/HazeonAlgorithm.hpp"
#include "Hazeon_SDK/VideoDetection.hpp"
#include "Hazeon_SDK/VideoHazeonAlgorithm.hpp"
#include "MediaFixtures.hpp"
#include "ShippedModels.hpp"
#include "platform/ml/MLModel.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace fs = std::filesystem;

namespace {

const fs::path& modelDirectory() {
  static const fs::path directory = fixtures::scratchDirectory("video-roads-models");
  return directory;
}

std::shared_ptr<hazeon::HazeonAlgorithm> shippedModels() {
  static std::shared_ptr<hazeon::HazeonAlgorithm> algorithm = bench::loadShippedModels(modelDirectory());
  return algorithm;
}

fixtures::TestVideo clipOf(int width, int height, int seconds) {
  return fixtures::TestVideo{.width = width, .height = height, .framesPerSecond = 30, .frameCount = 30 * seconds,
                             .audioSampleRate = 44100, .squareColour = {200, 150, 120},
                             .plateColour = std::array<unsigned char, 3>{230, 230, 60}, .textured = true};
}

fs::path clip(int width, int height, int seconds) {
  static std::map<std::tuple<int, int, int>, fs::path> made;
  fs::path& path = made[{width, height, seconds}];
  if (path.empty()) {
    path = fixtures::scratchDirectory("video-roads-clip-" + std::to_string(width) + "x" + std::to_string(height) +
                                      "-" + std::to_string(seconds)) / "in.mp4";
    fixtures::writeTestVideo(path, clipOf(width, height, seconds));
  }
  return path;
}

// A field of /proc/self/status in megabytes: VmRSS, resident now, or VmHWM,
// the peak since the last reset.
double statusMegabytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  return 0;
}

// Resident memory now, with the peak reset to it.
double resetPeakMemory() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return statusMegabytes("VmRSS");
}

void countMemory(benchmark::State& state, double residentBefore) {
  const double peak = statusMegabytes("VmHWM");
  state.counters["peak MB"] = peak;
  state.counters["road MB"] = peak - residentBefore;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Processor seconds of all the process's threads so far: on a shared machine
// the work done, where wall time also tells the load of others.
double processorSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// ---- The plain transcode -------------------------------------------------

void check(int status, const char* what) {
  if (status < 0) throw std::runtime_error(what);
}

struct Coder {
  AVCodecContext* context = nullptr;
  AVStream* in = nullptr;
  AVStream* out = nullptr;
  ~Coder() { avcodec_free_context(&context); }
};

void writePackets(AVFormatContext* output, Coder& encoder, const AVFrame* frame) {
  check(avcodec_send_frame(encoder.context, frame), "send frame");
  AVPacket* packet = av_packet_alloc();
  while (avcodec_receive_packet(encoder.context, packet) >= 0) {
    av_packet_rescale_ts(packet, encoder.context->time_base, encoder.out->time_base);
    packet->stream_index = encoder.out->index;
    check(av_interleaved_write_frame(output, packet), "write");
  }
  av_packet_free(&packet);
}

// As `ffmpeg -i in -c:v libx264 -preset veryfast -c:a aac -b:a 128k -ar 44100 -ac 2 out.mp4`.
void transcode(const fs::path& source, const fs::path& destination) {
  AVFormatContext* input = nullptr;
  check(avformat_open_input(&input, source.c_str(), nullptr, nullptr), "open");
  check(avformat_find_stream_info(input, nullptr), "stream info");
  AVFormatContext* output = nullptr;
  check(avformat_alloc_output_context2(&output, nullptr, "mp4", destination.c_str()), "output");
  Coder videoDecoder, videoEncoder, audioDecoder, audioEncoder;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    AVStream* stream = input->streams[i];
    const bool video = stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    if (!video && stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    Coder& decoder = video ? videoDecoder : audioDecoder;
    Coder& encoder = video ? videoEncoder : audioEncoder;
    decoder.in = stream;
    decoder.context = avcodec_alloc_context3(avcodec_find_decoder(stream->codecpar->codec_id));
    avcodec_parameters_to_context(decoder.context, stream->codecpar);
    decoder.context->pkt_timebase = stream->time_base;
    check(avcodec_open2(decoder.context, decoder.context->codec, nullptr), "open decoder");
    const AVCodec* codec = video ? avcodec_find_encoder_by_name("libx264") : avcodec_find_encoder(AV_CODEC_ID_AAC);
    encoder.context = avcodec_alloc_context3(codec);
    AVDictionary* options = nullptr;
    if (video) {
      encoder.context->width = decoder.context->width;
      encoder.context->height = decoder.context->height;
      encoder.context->pix_fmt = AV_PIX_FMT_YUV420P;
      encoder.context->time_base = stream->time_base;
      encoder.context->framerate = stream->avg_frame_rate;
      av_dict_set(&options, "preset", "veryfast", 0);
    } else {
      av_channel_layout_default(&encoder.context->ch_layout, 2);
      encoder.context->sample_rate = 44100;
      encoder.context->sample_fmt = AV_SAMPLE_FMT_FLTP;
      encoder.context->bit_rate = 128000;
      encoder.context->time_base = AVRational{1, 44100};
    }
    encoder.context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(encoder.context, codec, &options), "open encoder");
    av_dict_free(&options);
    encoder.out = avformat_new_stream(output, nullptr);
    encoder.out->time_base = encoder.context->time_base;
    avcodec_parameters_from_context(encoder.out->codecpar, encoder.context);
  }
  SwrContext* resampler = nullptr;
  AVAudioFifo* fifo = nullptr;
  int64_t samplesOut = 0;
  if (audioEncoder.context) {
    check(swr_alloc_set_opts2(&resampler, &audioEncoder.context->ch_layout, AV_SAMPLE_FMT_FLTP, 44100,
                              &audioDecoder.context->ch_layout, audioDecoder.context->sample_fmt,
                              audioDecoder.context->sample_rate, 0, nullptr), "resampler");
    check(swr_init(resampler), "resampler");
    fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 2, 4096);
  }
  check(avio_open(&output->pb, destination.c_str(), AVIO_FLAG_WRITE), "open file");
  check(avformat_write_header(output, nullptr), "header");

  AVFrame* frame = av_frame_alloc();
  auto flushAudio = [&](bool all) {
    const int size = audioEncoder.context->frame_size;
    while (av_audio_fifo_size(fifo) >= size || (all && av_audio_fifo_size(fifo) > 0)) {
      AVFrame* chunk = av_frame_alloc();
      chunk->nb_samples = std::min(size, av_audio_fifo_size(fifo));
      chunk->format = AV_SAMPLE_FMT_FLTP;
      chunk->sample_rate = 44100;
      av_channel_layout_copy(&chunk->ch_layout, &audioEncoder.context->ch_layout);
      check(av_frame_get_buffer(chunk, 0), "audio frame");
      av_audio_fifo_read(fifo, reinterpret_cast<void**>(chunk->data), chunk->nb_samples);
      chunk->pts = samplesOut;
      samplesOut += chunk->nb_samples;
      writePackets(output, audioEncoder, chunk);
      av_frame_free(&chunk);
    }
  };
  auto decode = [&](Coder& decoder, const AVPacket* packet) {
    avcodec_send_packet(decoder.context, packet);
    while (avcodec_receive_frame(decoder.context, frame) >= 0) {
      if (&decoder == &videoDecoder) {
        frame->pts = frame->best_effort_timestamp;
        frame->pict_type = AV_PICTURE_TYPE_NONE;
        writePackets(output, videoEncoder, frame);
      } else {
        uint8_t** converted = nullptr;
        const int capacity = swr_get_out_samples(resampler, frame->nb_samples);
        av_samples_alloc_array_and_samples(&converted, nullptr, 2, capacity, AV_SAMPLE_FMT_FLTP, 0);
        const int count = swr_convert(resampler, converted, capacity, const_cast<const uint8_t**>(frame->extended_data),
                                      frame->nb_samples);
        av_audio_fifo_write(fifo, reinterpret_cast<void**>(converted), count);
        av_freep(&converted[0]);
        av_freep(&converted);
        flushAudio(false);
      }
      av_frame_unref(frame);
    }
  };
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(input, packet) >= 0) {
    if (videoDecoder.in && packet->stream_index == videoDecoder.in->index) decode(videoDecoder, packet);
    if (audioDecoder.in && packet->stream_index == audioDecoder.in->index) decode(audioDecoder, packet);
    av_packet_unref(packet);
  }
  if (videoDecoder.context) {
    decode(videoDecoder, nullptr);
    writePackets(output, videoEncoder, nullptr);
  }
  if (audioDecoder.context) {
    decode(audioDecoder, nullptr);
    flushAudio(true);
    writePackets(output, audioEncoder, nullptr);
  }
  check(av_write_trailer(output), "trailer");
  av_packet_free(&packet);
  av_frame_free(&frame);
  av_audio_fifo_free(fifo);
  swr_free(&resampler);
  avio_closep(&output->pb);
  avformat_free_context(output);
  avformat_close_input(&input);
}

// Seconds for one plain transcode of `source`; counts the memory it adds.
double timedTranscode(benchmark::State& state, const fs::path& source) {
  const fs::path destination = source.parent_path() / "transcoded.mp4";
  fs::remove(destination);
  const double resident = resetPeakMemory();
  const auto start = std::chrono::steady_clock::now();
  const double processorStart = processorSeconds();
  transcode(source, destination);
  const double seconds = secondsSince(start);
  state.counters["transcode MB"] = statusMegabytes("VmHWM") - resident;
  state.counters["transcode cpu s"] = processorSeconds() - processorStart;
  fs::remove(destination);
  return seconds;
}

// ---- The roads -----------------------------------------------------------

// Seconds of one forward pass of the named shipped graph, the median of `runs`.
double forwardSeconds(const std::string& name, int runs) {
  static std::map<std::string, std::shared_ptr<platform::MLModel>> models;
  auto& model = models[name];
  if (!model) model = platform::MLModel::load(modelDirectory() / name / (name + ".mlmodelc"));
  static std::map<int, platform::MLDictionaryFeatureProvider> inputs;
  auto input = inputs.try_emplace(model->inputSize(), bench::photographLikeInput(model->inputSize())).first;
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(model->prediction(input->second));
    times.push_back(secondsSince(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void BM_detect(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  const fs::path source = clip(width, height, 10);
  setenv("TMPDIR", source.parent_path().c_str(), 1);
  auto algorithm = shippedModels();
  const double frames = 300;
  for (auto _ : state) {
    const double transcodeSeconds = timedTranscode(state, source);
    const int64_t period = algorithm->videoAlgorithm->configuration.numberOfFramesToSkip + 1;
    auto modelFrameSeconds = [period] { return forwardSeconds("Hazeon_640", 5) + forwardSeconds("Hazeon_1280", 3) / period; };
    const double modelBefore = modelFrameSeconds();
    const double resident = resetPeakMemory();
    const auto start = std::chrono::steady_clock::now();
    std::promise<platform::Result<hazeon::VideoPredictionResult>> done;
    algorithm->videoAlgorithm->detectObjects(platform::URL(source.string()),
                                             [&](auto result) { done.set_value(std::move(result)); });
    auto result = done.get_future().get();
    const double seconds = secondsSince(start);
    if (!result) return state.SkipWithError(result.error().localizedDescription().c_str());
    const double modelSeconds = (modelBefore + modelFrameSeconds()) / 2;
    state.SetIterationTime(seconds);
    state.counters["frames/s"] = frames / seconds;
    state.counters["model-bound frames/s"] = 1 / modelSeconds;
    state.counters["of model-bound"] = frames / seconds * modelSeconds;
    state.counters["transcode frames/s"] = frames / transcodeSeconds;
    countMemory(state, resident);
  }
}

// The given result: the moving square as a face and the still rectangle as a
// plate, in every frame.
hazeon::VideoPredictionResult givenResult(const fixtures::TestVideo& video) {
  std::map<int64_t, hazeon::ImagePredictionResult> frames;
  const fixtures::PixelRect plate = fixtures::plateRect(video);
  for (int k = 0; k < video.frameCount; ++k) {
    const fixtures::PixelRect square = fixtures::squareRect(video, k);
    auto& elements = frames[k].detectedElements;
    elements.emplace_back(platform::CGRect(square.x, square.y, square.width, square.height),
                          hazeon::DetectedElement::DetectionType::face, 0.9f, k);
    elements.emplace_back(platform::CGRect(plate.x, plate.y, plate.width, plate.height),
                          hazeon::DetectedElement::DetectionType::plate, 0.8f, k);
  }
  return hazeon::VideoPredictionResult(std::move(frames), video.frameCount);
}

void anonymize(benchmark::State& state, int width, int height, int seconds) {
  const fs::path source = clip(width, height, seconds);
  setenv("TMPDIR", source.parent_path().c_str(), 1);
  const hazeon::VideoPredictionResult result = givenResult(clipOf(width, height, seconds));
  auto video = shippedModels()->videoAlgorithm;
  const double frames = 30.0 * seconds;
  for (auto _ : state) {
    const double transcodeSeconds = timedTranscode(state, source);
    const double resident = resetPeakMemory();
    const auto start = std::chrono::steady_clock::now();
    const double processorStart = processorSeconds();
    std::promise<platform::Result<platform::URL>> done;
    video->anonymizeVideo(platform::URL(source.string()), result,
                          [&](auto written) { done.set_value(std::move(written)); });
    auto written = done.get_future().get();
    const double roadSeconds = secondsSince(start);
    state.counters["cpu s"] = processorSeconds() - processorStart;
    if (!written) return state.SkipWithError(written.error().localizedDescription().c_str());
    fs::remove(written.value().path());
    state.SetIterationTime(roadSeconds);
    state.counters["frames/s"] = frames / roadSeconds;
    state.counters["transcode frames/s"] = frames / transcodeSeconds;
    state.counters["x transcode"] = roadSeconds / transcodeSeconds;
    countMemory(state, resident);
  }
}

void BM_anonymize(benchmark::State& state) {
  anonymize(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 10);
}

void BM_anonymize_length(benchmark::State& state) { anonymize(state, 640, 360, static_cast<int>(state.range(0))); }

}  // namespace

// Both clips, one run a repetition.
void onBothClips(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"width", "height"})
      ->Args({1280, 720})
      ->Args({1920, 1080})
      ->Iterations(1)
      ->Unit(benchmark::kSecond)
      ->UseManualTime();
}

BENCHMARK(BM_anonymize)->Apply(onBothClips);
BENCHMARK(BM_detect)->Apply(onBothClips);
BENCHMARK(BM_anonymize_length)
    ->ArgNames({"seconds"})
    ->Arg(10)
    ->Arg(120)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseManualTime();
