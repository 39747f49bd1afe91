#pragma once
// For platform/ sources only.
//
// Large image buffers live on huge pages, and released ones are kept a while
// for reuse. Touching freshly mapped memory costs a page fault per 4 KiB and
// the kernel clears every page it hands out; on virtual machines that made a
// 12-megapixel bitmap cost more to allocate than to blur.

namespace platform::detail {

// Makes OpenCV allocate its matrices through this allocator. Installed when
// the program starts (see CGImage.cpp); calling it again does nothing.
void useImageAllocator();

}  // namespace platform::detail
