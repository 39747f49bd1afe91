# The ZIP tests compare our CRC-32 with zlib's and make their archives at run
# time with Info-ZIP zip and Python's zipfile.
target_link_libraries(test_zip PRIVATE ZLIB::ZLIB)
target_compile_definitions(test_zip PRIVATE
  HAZEON_PYTHON="/usr/bin/python3"
  HAZEON_CLI="$<TARGET_FILE:hazeon>")
add_dependencies(test_zip hazeon)
