include("${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/fuzz.cmake")
