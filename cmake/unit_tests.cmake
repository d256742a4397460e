# Unit tests are built by the CMakeLists.txt of the folder their code is in, through
# lodrin_unit_tests(), which finds GoogleTest once and registers the tests the way each
# build can run them: natively, under Wine for Windows, or not at all for macOS.
if(CMAKE_CROSSCOMPILING)
  # Debian packages GoogleTest's sources, not a build of it for MinGW or another
  # architecture: build it here, with the same compiler as the tests.
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  add_library(GTest::gtest_main ALIAS gtest_main)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# lodrin_unit_tests(<target> [PREFIX <test name prefix>] SOURCES <files>... LIBRARIES <targets>...)
function(lodrin_unit_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 unit "" "PREFIX" "SOURCES;LIBRARIES")
  add_executable(${target} ${unit_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(${target} PRIVATE ${unit_LIBRARIES} GTest::gtest_main)
  lodrin_strict_warnings(${target})
  if(WIN32)
    # Through the emulator (Wine) when cross-built, as one test per program.
    add_test(NAME ${unit_PREFIX}${target} COMMAND ${target})
    set_tests_properties(${unit_PREFIX}${target} PROPERTIES
      ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;WINEDEBUG=-all")
  elseif(NOT CMAKE_CROSSCOMPILING OR CMAKE_CROSSCOMPILING_EMULATOR)
    gtest_discover_tests(${target} TEST_PREFIX "${unit_PREFIX}")
  endif()
  # Else compiled and linked for a system that cannot run here (macOS): nothing to run.
endfunction()
