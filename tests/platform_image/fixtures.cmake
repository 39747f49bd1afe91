# The platform's image tests check results against OpenCV's own operations.
target_link_libraries(test_${area} PRIVATE hazeon_opencv)
# Large but small-to-store test pictures are compressed as they are made.
target_link_libraries(test_${area} PRIVATE ZLIB::ZLIB)
