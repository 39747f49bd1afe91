# Makes its source video with the video tests' fixture writer.
target_sources(bench_video_anonymize PRIVATE ${CMAKE_SOURCE_DIR}/tests/video/MediaFixtures.cpp)
target_include_directories(bench_video_anonymize PRIVATE ${CMAKE_SOURCE_DIR}/tests/video)
target_link_libraries(bench_video_anonymize PRIVATE PkgConfig::FFMPEG)
target_compile_definitions(bench_video_anonymize PRIVATE HAZEON_TEST_WORK_DIR="${CMAKE_BINARY_DIR}/bench-work")
