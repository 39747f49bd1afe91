# The video tests write and decode their own MPEG-4 files with FFmpeg, and
# detect with the engine's test models.
target_link_libraries(test_video PRIVATE PkgConfig::FFMPEG)
if(TARGET engine_fixtures)
  add_dependencies(test_video engine_fixtures)
endif()
target_compile_definitions(test_video PRIVATE HAZEON_TEST_MODELS="${CMAKE_CURRENT_BINARY_DIR}/engine-fixtures/models")
