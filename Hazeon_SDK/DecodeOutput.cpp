// Decoding of a model's output "816" into raw detection boxes.
#include <memory>

#include "Hazeon_SDK/HazeonAlgorithm.hpp"
#include "platform/core/Bundle.hpp"
#include "platform/dispatch/Dispatch.hpp"

namespace hazeon {

namespace {
constexpr int kParts = 8;
constexpr size_t kBoxValues = 7;
}  // namespace

std::vector<RawDetectionBox> HazeonAlgorithm::decodeOutput(const platform::MLMultiArray& output, float threshold) const {
  auto decoded = std::make_shared<std::vector<RawDetectionBox>>();
  const float* data = output.dataPointer();
  // The row count comes from the shape; an output too short for it is read
  // only as far as it holds whole rows.
  int64_t rows = output.shape().size() >= 2 ? output.shape()[1] : 0;
  rows = std::max<int64_t>(0, std::min<int64_t>(rows, output.count() / static_cast<int64_t>(kBoxValues)));

  platform::DispatchQueue appendQueue(
      platform::Bundle::main().bundleIdentifier().value_or("Hazeon_SDK") + ".model_output_conversion");
  const int64_t chunk = rows / kParts;

  // Appends one part's kept boxes; runs only on the serial queue.
  auto appendDecodedRows = [decoded](std::vector<RawDetectionBox> kept) {
    decoded->insert(decoded->end(), kept.begin(), kept.end());
  };
  // The last part also scans the rows that the integer division leaves over.
  auto decodeOutputChunk = [&](size_t part) {
    const int64_t begin = static_cast<int64_t>(part) * chunk;
    const int64_t end = part + 1 == kParts ? rows : begin + chunk;
    std::vector<RawDetectionBox> kept;
    for (int64_t r = begin; r < end; ++r) {
      const float* row = data + r * kBoxValues;
      if (row[4] > threshold) {
        RawDetectionBox box;
        std::copy(row, row + kBoxValues, box.begin());
        kept.push_back(box);
      }
    }
    appendQueue.async([appendDecodedRows, kept = std::move(kept)]() mutable { appendDecodedRows(std::move(kept)); });
  };
  platform::DispatchQueue::concurrentPerform(kParts, decodeOutputChunk);
  // Every part has posted its append; a no-op behind them waits for all eight.
  appendQueue.sync([] {});
  return std::move(*decoded);
}

}  // namespace hazeon
