# Makes its source videos with the video tests' fixture writer and transcodes
# them with FFmpeg's libraries.
target_sources(bench_video_roads PRIVATE ${CMAKE_SOURCE_DIR}/tests/video/MediaFixtures.cpp)
target_include_directories(bench_video_roads PRIVATE ${CMAKE_SOURCE_DIR}/tests/video)
target_link_libraries(bench_video_roads PRIVATE PkgConfig::FFMPEG)
target_compile_definitions(bench_video_roads PRIVATE HAZEON_TEST_WORK_DIR="${CMAKE_BINARY_DIR}/bench-work")
