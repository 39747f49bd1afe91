#include "platform/image/detail/ImageAllocator.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>
#include <vector>
#include <opencv2/core.hpp>

namespace platform::detail {

namespace {

constexpr std::size_t kHugePage = std::size_t(2) << 20;
// Smaller buffers come from the ordinary heap: rounding them up to whole
// huge pages would waste more than it saves.
constexpr std::size_t kHugeThreshold = std::size_t(4) << 20;

std::size_t roundedToHugePages(std::size_t size) { return (size + kHugePage - 1) / kHugePage * kHugePage; }

// Released blocks are kept for reuse up to this many bytes: image pipelines
// allocate the same sizes over and over, and a kept block is neither faulted
// in nor cleared again by the kernel.
constexpr std::size_t kKeptBytes = std::size_t(256) << 20;

void* mapHugeBlock(std::size_t length) {
  // Map one huge page more, then trim both ends so the block is aligned to
  // huge pages, which the kernel needs to back it with them.
  void* mapped = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  auto start = reinterpret_cast<std::uintptr_t>(mapped);
  auto aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) munmap(mapped, aligned - start);
  std::uintptr_t end = start + length + kHugePage;
  if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
  madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

// Released huge blocks, most recently released last.
class KeptBlocks {
 public:
  void* take(std::size_t length) {
    std::lock_guard lock(mutex_);
    for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it) {
      if (it->second != length) continue;
      void* block = it->first;
      blocks_.erase(std::next(it).base());
      kept_ -= length;
      return block;
    }
    return nullptr;
  }

  void give(void* block, std::size_t length) {
    std::vector<std::pair<void*, std::size_t>> evicted;
    {
      std::lock_guard lock(mutex_);
      if (length > kKeptBytes) {
        evicted.emplace_back(block, length);
      } else {
        blocks_.emplace_back(block, length);
        kept_ += length;
        while (kept_ > kKeptBytes) {
          evicted.push_back(blocks_.front());
          kept_ -= blocks_.front().second;
          blocks_.erase(blocks_.begin());
        }
      }
    }
    for (auto [b, l] : evicted) munmap(b, l);
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<void*, std::size_t>> blocks_;
  std::size_t kept_ = 0;
};

KeptBlocks& keptBlocks() {
  static KeptBlocks* kept = new KeptBlocks();  // used by matrices released at exit
  return *kept;
}

void* allocateBytes(std::size_t size) {
  if (size < kHugeThreshold) return cv::fastMalloc(size);
  const std::size_t length = roundedToHugePages(size);
  if (void* block = keptBlocks().take(length)) return block;
  return mapHugeBlock(length);
}

void freeBytes(void* data, std::size_t size) {
  if (size < kHugeThreshold) {
    cv::fastFree(data);
  } else {
    keptBlocks().give(data, roundedToHugePages(size));
  }
}

class ImageAllocator final : public cv::MatAllocator {
 public:
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, std::size_t* step, cv::AccessFlag,
                         cv::UMatUsageFlags) const override {
    std::size_t total = CV_ELEM_SIZE(type);
    for (int i = dims - 1; i >= 0; --i) {
      if (step) {
        if (data0 && step[i] != cv::Mat::AUTO_STEP) {
          total = step[i];
        } else {
          step[i] = total;
        }
      }
      total *= std::size_t(sizes[i]);
    }
    auto* data = data0 ? static_cast<std::uint8_t*>(data0) : static_cast<std::uint8_t*>(allocateBytes(total));
    auto* u = new cv::UMatData(this);
    u->data = u->origdata = data;
    u->size = total;
    if (data0) u->flags |= cv::UMatData::USER_ALLOCATED;
    return u;
  }

  bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }

  void deallocate(cv::UMatData* u) const override {
    if (!u) return;
    CV_Assert(u->urefcount == 0 && u->refcount == 0);
    if (!(u->flags & cv::UMatData::USER_ALLOCATED)) {
      freeBytes(u->origdata, u->size);
      u->origdata = nullptr;
    }
    delete u;
  }
};

}  // namespace

void useImageAllocator() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Never destroyed: matrices may be released during the process's exit.
    static ImageAllocator* allocator = new ImageAllocator();
    cv::Mat::setDefaultAllocator(allocator);
  });
}

}  // namespace platform::detail
