# The video tests write and decode their own MPEG-4 files with FFmpeg.
target_link_libraries(test_video PRIVATE PkgConfig::FFMPEG)
