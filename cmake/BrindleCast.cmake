# Shared build settings for BrindleCast's own targets.

if(BC_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer -fno-sanitize-recover=undefined,float-cast-overflow)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
elseif(BC_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT BC_SANITIZE STREQUAL "")
  message(FATAL_ERROR "BC_SANITIZE must be empty, address or thread")
endif()

# Warnings as errors on our own code only (not on system headers).
function(bc_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# bc_gtest(NAME SOURCES... LIBS ... [PROPERTIES name value...]): a GoogleTest executable
# registered with CTest; PROPERTIES are added to every test it holds. Each test gets BC_SOURCE_DIR
# and BC_BINARY_DIR in its environment, one property each: a list value would be split into
# name/value pairs by the test discovery and shift every property after it.
include(GoogleTest)
function(bc_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  bc_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_TYPES NO_PRETTY_VALUES
    PROPERTIES ENVIRONMENT "BC_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
               ENVIRONMENT_MODIFICATION "BC_BINARY_DIR=set:${CMAKE_BINARY_DIR}" ${T_PROPERTIES})
endfunction()
