# GoogleTest compiled with this build's own compiler and flags, from the
# sources Debian's googletest package installs. Used when the installed
# library does not fit the target (the i386 build) or is not installed.
# Every later find_package(GTest) resolves to these targets.
include(FetchContent)

set(KVX_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
if(NOT EXISTS ${KVX_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "The tests need GoogleTest: install libgtest-dev, or its sources in "
                      "${KVX_GTEST_SOURCE_DIR} (googletest); tools/deps.sh test does either")
endif()
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)

FetchContent_Declare(GTest SOURCE_DIR ${KVX_GTEST_SOURCE_DIR} OVERRIDE_FIND_PACKAGE)

# GoogleTest is not held to this project's warning set (or -Werror).
get_directory_property(kvx_saved_compile_options COMPILE_OPTIONS)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
FetchContent_MakeAvailable(GTest)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${kvx_saved_compile_options}")

foreach(lib gtest gtest_main gmock gmock_main)
  if(TARGET ${lib} AND NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()
