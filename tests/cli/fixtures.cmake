# The command-line tests run the example program as a user would, with the
# engine's test models, on photos they draw and on the video tests' MPEG-4 clips.
target_sources(test_cli PRIVATE ${CMAKE_SOURCE_DIR}/tests/video/MediaFixtures.cpp
                                ${CMAKE_SOURCE_DIR}/tests/videoanon/AnonymizationFixtures.cpp)
target_include_directories(test_cli PRIVATE ${CMAKE_SOURCE_DIR}/tests/engine ${CMAKE_SOURCE_DIR}/tests/video
                                            ${CMAKE_SOURCE_DIR}/tests/videoanon ${CMAKE_SOURCE_DIR}/tests/platform_image)
target_link_libraries(test_cli PRIVATE PkgConfig::FFMPEG)
# The engine's area, which makes the test models, comes later in the folder walk.
add_dependencies(test_cli engine_fixtures hazeon)
target_compile_definitions(test_cli PRIVATE HAZEON_ENGINE_FIXTURES="${CMAKE_CURRENT_BINARY_DIR}/engine-fixtures"
                                            HAZEON_TEST_MODELS="${CMAKE_CURRENT_BINARY_DIR}/engine-fixtures/models"
                                            HAZEON_PYTHON="/usr/bin/python3")
