/*
 * Sets the media library's log level to quiet once per process, however often it is called.
 */
#include "platform/image/MediaLibrary.hpp"

#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace platform {

void quietMediaLibrary() {
  // call_once makes concurrent first callers wait until the level is set.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

}  // namespace platform
