# Shared target helpers: every library of ours is a static library with the
# same warnings, rooted at src/ for includes.

function(quendrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# quendrel_library(<name> SOURCES ... [DEPS ...] [SYSTEM_DEPS ...])
function(quendrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;SYSTEM_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} ${ARG_SYSTEM_DEPS})
  quendrel_warnings(${name})
endfunction()

# quendrel_test(<name> SOURCES ... DEPS ...): one GoogleTest executable per library.
function(quendrel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The tests' own code is not optimised: it builds in half the time, and the
  # libraries under test keep the build's optimisation.
  target_compile_options(${name} PRIVATE -O0)
  # The test files of one executable are compiled a few at a time as one
  # unit: the GoogleTest, standard and project headers they share are read
  # once a batch instead of once a file, which takes about three quarters of
  # the tests' build time off (QUENDREL_UNITY_TESTS=OFF builds them apart).
  if(QUENDREL_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  target_compile_definitions(${name} PRIVATE
    QUENDREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUENDREL_SAMPLES_DIR="${PROJECT_SOURCE_DIR}/../shared/samples")
  quendrel_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
