# Video anonymization tests: real MPEG-4 files written and decoded with the
# video tests' fixture code, detected with the engine's test models.
target_sources(test_videoanon PRIVATE ${CMAKE_SOURCE_DIR}/tests/video/MediaFixtures.cpp)
target_include_directories(test_videoanon PRIVATE ${CMAKE_SOURCE_DIR}/tests/video)
target_link_libraries(test_videoanon PRIVATE PkgConfig::FFMPEG)
if(TARGET engine_fixtures)
  add_dependencies(test_videoanon engine_fixtures)
endif()
target_compile_definitions(test_videoanon PRIVATE HAZEON_TEST_MODELS="${CMAKE_CURRENT_BINARY_DIR}/engine-fixtures/models")
# The facade tests load the test models' archives from the fixtures' bundle.
target_compile_definitions(test_videoanon PRIVATE HAZEON_ENGINE_FIXTURES="${CMAKE_CURRENT_BINARY_DIR}/engine-fixtures")
