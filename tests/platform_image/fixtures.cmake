# The platform's image tests check results against OpenCV's own operations.
target_link_libraries(test_${area} PRIVATE hazeon_opencv)
