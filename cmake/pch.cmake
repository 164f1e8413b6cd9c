# Precompiled headers: the standard library's big headers, fmt and the JSON library (and
# GoogleTest/GMock for the test code) are parsed once per build instead of once per unit. A
# sanitizer unit spends a third to a half of its time parsing them; with the precompiled form
# a unit costs about a fifth less CPU.
#
# Two precompiled headers are built, one for the layers and one for the test code (tests, test
# support, benchmarks), each in its own small target whose flags match its users'; every other
# target reuses one of them (REUSE_FROM). Only headers from Debian packages are in them: a
# change to the project's own headers never rebuilds a precompiled header.
#
# The precompiled header is included before each unit's own includes, so a file that lacks an
# include of these headers still compiles: `-DTM_PCH=OFF` (or `-DTM_UNITY=OFF`) shows it.
# ccache needs `sloppiness=pch_defines,time_macros` to cache units that use one; the launcher
# set in CMakeLists.txt passes it.

# Off by default: a unit costs about a fifth less with it, but a whole cold build paired against
# one without showed no gain (the compiler maps a 150 MB precompiled header into every unit, and
# system time rose by as much as the parsing saved), and a ccache hit costs ten times the CPU
# (the header is hashed for each unit).
option(TM_PCH "Precompile the heavy third-party and standard headers" OFF)

set(TM_PCH_HEADERS
  <algorithm> <any> <atomic> <chrono> <condition_variable> <functional> <iomanip> <iostream>
  <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread>
  <unordered_map> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)
set(TM_PCH_TEST_HEADERS ${TM_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# tm_use_pch(<target> layer|test): <target> compiles with the precompiled header of the layers
# or of the test code. A target must have the same compile flags and definitions as the
# precompiled header's (GCC refuses the header otherwise, and -Winvalid-pch with -Werror makes
# that an error), apart from definitions that those headers do not use.
function(tm_use_pch target kind)
  if(NOT TM_PCH)
    return()
  endif()
  set(_pch tm_pch_${kind})
  if(NOT TARGET ${_pch})
    add_library(${_pch} OBJECT "${PROJECT_SOURCE_DIR}/cmake/empty.cpp")
    target_compile_options(${_pch} PRIVATE -Wall -Wextra -Werror)
    target_link_libraries(${_pch} PRIVATE tm_thirdparty)
    if(kind STREQUAL "test")
      target_link_libraries(${_pch} PRIVATE GTest::gtest GTest::gmock)
      target_compile_definitions(${_pch} PRIVATE TM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
      target_precompile_headers(${_pch} PRIVATE ${TM_PCH_TEST_HEADERS})
    elseif(kind STREQUAL "layer")
      target_precompile_headers(${_pch} PRIVATE ${TM_PCH_HEADERS})
    else()
      message(FATAL_ERROR "tm_use_pch: unknown kind ${kind}")
    endif()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${_pch})
endfunction()
