/*
 * Loads a compiled model folder into OpenCV's DNN module and runs predictions on square images.
 * The folder holds metadata.json, which gives the input side, and model.onnx, which holds the
 * graph. MLFeatureValue::image resizes an RGBA bitmap to the model's side and reorders it into an
 * ARGB pixel buffer. prediction checks that buffer, copies it into float planes on a pooled
 * runner, runs one forward pass, and copies out each unconnected output layer as a float
 * multi-array. Every failure leaves as a thrown MLModelError, and forward time is summed across
 * all models in one process-wide counter.
 */
#include "platform/ml/MLModel.hpp"

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

namespace platform {

namespace {

// Total forward time of every model in the process, read by totalForwardTime; atomic because
// predictions on different threads add to it at once.
std::atomic<int64_t> forwardNanoseconds{0};

// Always throws, so a failed check in this file never falls through to the code after it.
[[noreturn]] void fail(MLModelError::Code code, std::string message) { throw MLModelError{code, std::move(message)}; }

// Renders a matrix's sides for error messages, for example "[1, 3, 224, 224]" for a
// four-dimensional blob.
std::string shapeText(const cv::Mat& m) {
  std::ostringstream out;
  out << "[";
  for (int i = 0; i < m.dims; ++i) out << (i ? ", " : "") << m.size[i];
  out << "]";
  return out.str();
}

// A file that cannot be opened and an empty file both give an empty vector, and load treats either
// as missing.
std::vector<uchar> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::vector<uchar>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string localizedDescription(const MLModelError& error) { return error.message; }

// --- CVPixelBuffer, MLMultiArray, feature values -------------------------------------------

CVPixelBuffer::CVPixelBuffer(int width, int height, OSType pixelFormatType)
    : width_(std::max(width, 0)), height_(std::max(height, 0)), format_(pixelFormatType),
      bytes_(static_cast<size_t>(width_) * height_ * 4, 0) {}

MLMultiArray::MLMultiArray(std::vector<int64_t> shape, std::vector<float> values)
    : shape_(std::move(shape)), values_(std::move(values)) {}

// Row-major strides: the last dimension steps by 1 and each earlier one by the product of the
// sides after it, so shape [1, 3, 4, 5] gives [60, 20, 5, 1]. An empty shape gives an empty vector
// because the loop runs only while i exceeds 1.
std::vector<int64_t> MLMultiArray::strides() const {
  std::vector<int64_t> result(shape_.size(), 1);
  for (size_t i = shape_.size(); i-- > 1;) result[i - 1] = result[i] * shape_[i];
  return result;
}

MLFeatureValue::MLFeatureValue(std::shared_ptr<CVPixelBuffer> pixelBuffer) : value_(std::move(pixelBuffer)) {}
MLFeatureValue::MLFeatureValue(std::shared_ptr<MLMultiArray> multiArray) : value_(std::move(multiArray)) {}

// A variant holding a null pointer reports invalid, since both accessors then return null.
MLFeatureType MLFeatureValue::type() const {
  if (imageBufferValue()) return MLFeatureType::image;
  if (multiArrayValue()) return MLFeatureType::multiArray;
  return MLFeatureType::invalid;
}

std::shared_ptr<CVPixelBuffer> MLFeatureValue::imageBufferValue() const {
  auto* p = std::get_if<std::shared_ptr<CVPixelBuffer>>(&value_);
  return p ? *p : nullptr;
}

std::shared_ptr<MLMultiArray> MLFeatureValue::multiArrayValue() const {
  auto* p = std::get_if<std::shared_ptr<MLMultiArray>>(&value_);
  return p ? *p : nullptr;
}

MLFeatureValue MLFeatureValue::image(const uint8_t* rgba, int width, int height, size_t bytesPerRow, int pixelsWide,
                                     int pixelsHigh, OSType pixelFormatType) {
  if (pixelFormatType != kCVPixelFormatType_32ARGB) {
    fail(MLModelError::Code::featureType,
         "Unsupported pixel format " + std::to_string(pixelFormatType) + " for an image feature value");
  }
  // bytesPerRow may exceed width * 4 when rows are padded, but it may not be smaller, or rows
  // would overlap.
  if (!rgba || width <= 0 || height <= 0 || bytesPerRow < static_cast<size_t>(width) * 4) {
    fail(MLModelError::Code::featureType, "Cannot make an image feature value from an empty bitmap");
  }
  if (pixelsWide <= 0 || pixelsHigh <= 0) {
    fail(MLModelError::Code::featureType, "Cannot make an image feature value of " + std::to_string(pixelsWide) +
                                              " x " + std::to_string(pixelsHigh) + " pixels");
  }
  // Wraps the caller's pixels without copying; they are only read here, by resize or by
  // mixChannels.
  cv::Mat source(height, width, CV_8UC4, const_cast<uint8_t*>(rgba), bytesPerRow);
  cv::Mat resized = source;
  if (width != pixelsWide || height != pixelsHigh) {
    // Area averaging is used only when neither side grows: 4000 x 3000 to 512 x 512 uses
    // INTER_AREA, while 300 x 600 to 512 x 512 uses INTER_LINEAR.
    bool shrinking = pixelsWide <= width && pixelsHigh <= height;
    cv::resize(source, resized, cv::Size(pixelsWide, pixelsHigh), 0, 0, shrinking ? cv::INTER_AREA : cv::INTER_LINEAR);
  }
  auto buffer = std::make_shared<CVPixelBuffer>(pixelsWide, pixelsHigh, kCVPixelFormatType_32ARGB);
  cv::Mat argb(pixelsHigh, pixelsWide, CV_8UC4, buffer->baseAddress(), buffer->bytesPerRow());
  // The pairs send source alpha (3) to byte 0 and R, G, B (0, 1, 2) to bytes 1, 2, 3, giving A, R,
  // G, B per pixel.
  const int fromTo[] = {3, 0, 0, 1, 1, 2, 2, 3};  // RGBA -> ARGB
  cv::mixChannels(&resized, 1, &argb, 1, fromTo, 4);
  return MLFeatureValue(std::move(buffer));
}

std::set<std::string> MLDictionaryFeatureProvider::featureNames() const {
  std::set<std::string> names;
  for (const auto& [name, value] : values_) names.insert(name);
  return names;
}

std::optional<MLFeatureValue> MLDictionaryFeatureProvider::featureValue(const std::string& featureName) const {
  auto it = values_.find(featureName);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// --- MLModel --------------------------------------------------------------------------------

// cv::dnn::Net keeps per-forward state, so one net serves one prediction at a
// time. Predictions borrow a runner (a net and its input buffer) from a pool that
// grows to the number of predictions running at once; each net is read from the
// graph bytes kept here. The input buffer stays with its net: a fresh 20 MB
// buffer per prediction cost more than the conversion into it.
struct MLModel::Impl {
  struct Runner {
    cv::dnn::Net net;
    cv::Mat input;  // [1, 3, S, S] float
  };

  // The ONNX bytes are kept so that each extra pooled net is built from memory rather than by
  // reading the file again.
  std::vector<uchar> graph;
  int inputSize = 0;
  MLModelConfiguration configuration;
  std::vector<std::string> outputNames;

  // Guards only the idle list; nets are built and run outside the lock.
  std::mutex poolMutex;
  std::vector<Runner> idle;

  cv::dnn::Net makeNet() const {
    cv::dnn::Net net = cv::dnn::readNetFromONNX(graph);
    // No GPU backend here: every compute-unit choice runs on the CPU.
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    return net;
  }

  // Takes the most recently returned runner, otherwise builds a new net outside the lock with an
  // empty input that prediction allocates. The pool thus grows to the peak number of concurrent
  // predictions and never shrinks.
  Runner borrow() {
    {
      std::lock_guard lock(poolMutex);
      if (!idle.empty()) {
        Runner runner = std::move(idle.back());
        idle.pop_back();
        return runner;
      }
    }
    return Runner{makeNet(), {}};
  }

  void giveBack(Runner runner) {
    std::lock_guard lock(poolMutex);
    idle.push_back(std::move(runner));
  }

  // Runs one forward on the runner's input; returns the outputs by name.
  std::vector<std::pair<std::string, cv::Mat>> forward(Runner& runner) {
    std::vector<cv::Mat> outputs;
    auto start = std::chrono::steady_clock::now();
    // The input is bound by the name "image", the same name load checks with its black blob.
    runner.net.setInput(runner.input, "image");
    runner.net.forward(outputs, outputNames);
    // The time counted covers only setInput and forward, not the conversion into the input or the
    // copying of outputs.
    forwardNanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    std::vector<std::pair<std::string, cv::Mat>> named;
    // Outputs are paired with names by position, in the order of outputNames passed to forward.
    for (size_t i = 0; i < outputs.size() && i < outputNames.size(); ++i) named.emplace_back(outputNames[i], outputs[i]);
    return named;
  }
};

namespace {

// ARGB bytes to R, G and B float planes of `blob` ([1, 3, S, S]), values 0..255 as they are.
void argbToPlanes(const uint8_t* argb, size_t bytesPerRow, int size, cv::Mat& blob) {
  // ptr(0, c) is the start of plane c; each plane holds size * size contiguous floats, so the blob
  // must be continuous [1, 3, S, S].
  float* red = blob.ptr<float>(0, 0);
  float* green = blob.ptr<float>(0, 1);
  float* blue = blob.ptr<float>(0, 2);
  // Row ranges go to worker threads; each row writes a disjoint stretch of every plane.
  cv::parallel_for_(cv::Range(0, size), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const uint8_t* p = argb + static_cast<size_t>(y) * bytesPerRow;
      const size_t row = static_cast<size_t>(y) * size;
      for (int x = 0; x < size; ++x, p += 4) {
        // p[0] is alpha and is dropped; p[1] to p[3] are R, G and B.
        red[row + x] = p[1];
        green[row + x] = p[2];
        blue[row + x] = p[3];
      }
    }
  });
}

}  // namespace

MLModel::MLModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MLModel::~MLModel() = default;

int MLModel::inputSize() const { return impl_->inputSize; }
const MLModelConfiguration& MLModel::configuration() const { return impl_->configuration; }

std::chrono::nanoseconds MLModel::totalForwardTime() { return std::chrono::nanoseconds(forwardNanoseconds.load()); }

std::shared_ptr<MLModel> MLModel::load(const std::filesystem::path& contentsOf, const MLModelConfiguration& configuration) {
  namespace fs = std::filesystem;
  const std::string where = contentsOf.string();
  std::error_code ec;
  if (!fs::is_directory(contentsOf, ec)) fail(MLModelError::Code::io, "No compiled model at " + where);

  auto metadataBytes = readFile(contentsOf / "metadata.json");
  if (metadataBytes.empty()) fail(MLModelError::Code::io, "The compiled model at " + where + " has no metadata.json");
  auto impl = std::make_unique<Impl>();
  impl->configuration = configuration;
  // Parsing with exceptions off yields a discarded value on malformed JSON, which the next check
  // rejects.
  auto metadata = nlohmann::json::parse(metadataBytes.begin(), metadataBytes.end(), nullptr, false);
  // inputSize must be an integer from 1 to 8192, which also keeps the narrowing to int below in
  // range.
  if (metadata.is_discarded() || !metadata.is_object() || !metadata.contains("inputSize") ||
      !metadata["inputSize"].is_number_integer() || metadata["inputSize"].get<int64_t>() <= 0 ||
      metadata["inputSize"].get<int64_t>() > 8192) {
    fail(MLModelError::Code::io, "The metadata of the compiled model at " + where + " gives no valid inputSize");
  }
  impl->inputSize = metadata["inputSize"].get<int>();

  impl->graph = readFile(contentsOf / "model.onnx");
  if (impl->graph.empty()) fail(MLModelError::Code::io, "The compiled model at " + where + " has no model.onnx");

  cv::dnn::Net net;
  try {
    net = impl->makeNet();
    // Every unconnected output layer becomes a requested output, so each prediction returns
    // exactly these names.
    impl->outputNames = net.getUnconnectedOutLayersNames();
  } catch (const cv::Exception& e) {
    fail(MLModelError::Code::io, "The network graph of the compiled model at " + where + " cannot be read: " + e.err);
  }
  if (net.empty() || impl->outputNames.empty()) {
    fail(MLModelError::Code::io, "The network graph of the compiled model at " + where + " has no outputs");
  }

  // One forward on a black image proves that the graph takes the described
  // size and gives what it claims; it also readies the first net of the pool.
  const int s = impl->inputSize;
  const int dims[] = {1, 3, s, s};
  cv::Mat blob(4, dims, CV_32F, cv::Scalar(0));
  try {
    net.setInput(blob, "image");
    std::vector<cv::Mat> outputs;
    net.forward(outputs, impl->outputNames);
  } catch (const cv::Exception& e) {
    fail(MLModelError::Code::io, "The network graph of the compiled model at " + where + " does not take a " +
                                     std::to_string(s) + " x " + std::to_string(s) + " image \"image\": " + e.err);
  }
  // The checked net and its black blob become the first idle runner, so the first prediction does
  // not build a net.
  impl->idle.push_back(Impl::Runner{std::move(net), std::move(blob)});
  return std::shared_ptr<MLModel>(new MLModel(std::move(impl)));
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input, const MLPredictionOptions&) const {
  // Only the feature named "image" is read; any other features in the input are ignored.
  auto value = input.featureValue("image");
  if (!value) fail(MLModelError::Code::featureType, "The input has no feature \"image\"");
  auto pixels = value->imageBufferValue();
  if (!pixels) fail(MLModelError::Code::featureType, "The input feature \"image\" is not an image");
  const int s = impl_->inputSize;
  if (pixels->pixelFormatType() != kCVPixelFormatType_32ARGB) {
    fail(MLModelError::Code::featureType, "The input image is not in the 32-bit ARGB pixel format");
  }
  // No resizing happens here: the caller must build the buffer at inputSize, for example through
  // MLFeatureValue::image.
  if (pixels->width() != s || pixels->height() != s) {
    fail(MLModelError::Code::featureType, "The input image is " + std::to_string(pixels->width()) + " x " +
                                              std::to_string(pixels->height()) + " pixels; the model takes " +
                                              std::to_string(s) + " x " + std::to_string(s));
  }

  std::vector<std::pair<std::string, cv::Mat>> outputs;
  try {
    Impl::Runner runner = impl_->borrow();
    // A runner newly built by borrow has no input yet; it is allocated once here and reused on
    // every later prediction.
    if (runner.input.empty()) {
      const int dims[] = {1, 3, s, s};
      runner.input.create(4, dims, CV_32F);
    }
    // Reads s rows of bytesPerRow bytes; the size check above makes that within the buffer.
    argbToPlanes(pixels->baseAddress(), pixels->bytesPerRow(), s, runner.input);
    outputs = impl_->forward(runner);
    // A runner whose forward threw may hold half-made state: only a good one goes back.
    impl_->giveBack(std::move(runner));
  } catch (const cv::Exception& e) {
    // On any exception the borrowed runner is dropped rather than returned, and the pool builds a
    // fresh one later.
    fail(MLModelError::Code::generic, "Prediction failed: " + e.err);
  } catch (const std::exception& e) {
    fail(MLModelError::Code::generic, std::string("Prediction failed: ") + e.what());
  }
  std::map<std::string, MLFeatureValue> values;
  for (auto& [name, mat] : outputs) {
    // An output that is not float32 fails the whole prediction, although its runner has already
    // gone back to the pool.
    if (mat.type() != CV_32F) fail(MLModelError::Code::generic, "Output \"" + name + "\" " + shapeText(mat) + " is not float32");
    std::vector<int64_t> shape(mat.size.p, mat.size.p + mat.dims);
    // Non-continuous outputs are cloned so that total() floats can be read from one pointer.
    cv::Mat dense = mat.isContinuous() ? mat : mat.clone();
    const float* data = dense.ptr<float>();
    // The floats are copied into a new vector, so the result does not share memory with the
    // runner's outputs.
    values.emplace(name, MLFeatureValue(std::make_shared<MLMultiArray>(std::move(shape),
                                                                       std::vector<float>(data, data + dense.total()))));
  }
  return std::make_shared<MLDictionaryFeatureProvider>(std::move(values));
}

}  // namespace platform
