# The code is split into layers, one static library each; a layer may use only the layers
# below it. Sources are found by folder: every *.cpp under a layer's folders belongs to it,
# *_test.cpp files go into that layer's test binary. Add a new folder to the right layer here.

set(TM_LAYERS toolkit frame persistence httpclients app)

# Bottom: the project's core types and the common toolkit.
set(TM_LAYER_toolkit
  pkg/core pkg/model pkg/iox pkg/context pkg/jobutil pkg/eventbus pkg/progress pkg/repeatx
  pkg/clocking pkg/jitter pkg/scribe pkg/app_info pkg/korvane/domain_error
  pkg/json_converter pkg/errorx pkg/hashenc pkg/hashstr pkg/optional pkg/fmtx pkg/syncx
  pkg/ignoring pkg/logcore pkg/logfx pkg/strx pkg/chanx pkg/recovery pkg/http/server pkg/uuidx
  connector/internal/exe connector/internal/jobx connector/internal/jobutilx
  connector/internal/events connector/internal/logx)

# The daemon frame: configuration, logging, signal trap, HTTP server, health and metrics.
set(TM_LAYER_frame
  connector/internal/config connector/internal/logstats
  connector/internal/self connector/internal/unitenv pkg/trap
  connector/internal/unit/healthunit connector/internal/unit/metricsunit)

# Persistence.
set(TM_LAYER_persistence
  connector/internal/database connector/internal/logic pkg/encryption)

# Outbound HTTP and the cloud clients.
set(TM_LAYER_httpclients
  connector/internal/httpcx connector/internal/zvchttp connector/internal/cloud
  connector/internal/deadline connector/service pkg/http/httpc pkg/http/httpmetrics pkg/http/httperr pkg/clients
  pkg/token pkg/netx pkg/idp_token pkg/sanitize_http_addr pkg/korvane/backup_account_server
  pkg/korvane/agent_manager pkg/korvane/token_provider pkg/urlx)

# Top: units and the command line.
set(TM_LAYER_app
  connector/internal/unit/rootunit connector/internal/unit/agentctlunit
  connector/internal/unit/agentunit connector/internal/zarnvelt connector/internal/zvcapp
  connector/cmd/tethermill/cli)

set(_below "")
foreach(layer IN LISTS TM_LAYERS)
  set(_srcs "")
  set(_tests "")
  foreach(dir IN LISTS TM_LAYER_${layer})
    file(GLOB_RECURSE _found CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${dir}/*.cpp")
    foreach(f IN LISTS _found)
      if(f MATCHES "_test\\.cpp$")
        list(APPEND _tests ${f})
      else()
        list(APPEND _srcs ${f})
      endif()
    endforeach()
  endforeach()
  if(NOT _srcs)
    set(_srcs "${PROJECT_SOURCE_DIR}/cmake/empty.cpp")
  endif()
  add_library(tm_${layer} STATIC ${_srcs})
  target_include_directories(tm_${layer} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(tm_${layer} PRIVATE -Wall -Wextra -Werror)
  target_link_libraries(tm_${layer} PUBLIC ${_below} tm_thirdparty)
  set(TM_TESTS_${layer} ${_tests})
  set(_below tm_${layer})
endforeach()

# The entry point. The build identity goes into main.cpp alone, so changing it rebuilds one file.
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  OUTPUT_VARIABLE _git_commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND git rev-parse --abbrev-ref HEAD WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  OUTPUT_VARIABLE _git_branch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
# A detached checkout has no branch: the version line then says "local".
if(_git_branch STREQUAL "HEAD")
  set(_git_branch "")
endif()
string(TIMESTAMP _build_date "%Y-%m-%dT%H:%M:%SZ" UTC)
set(TM_VERSION "0.0.0" CACHE STRING "Version of the build")
set(TM_BUILD_NUMBER "0" CACHE STRING "Build number")
set(TM_BUILD_DATE "${_build_date}" CACHE STRING "Build date")
set(TM_COMMIT_HASH "${_git_commit}" CACHE STRING "Commit hash")
set(TM_BRANCH_NAME "${_git_branch}" CACHE STRING "Branch name")

add_executable(tethermill connector/cmd/tethermill/main.cpp)
target_compile_options(tethermill PRIVATE -Wall -Wextra -Werror)
target_link_libraries(tethermill PRIVATE tm_app)
set_source_files_properties(connector/cmd/tethermill/main.cpp PROPERTIES COMPILE_DEFINITIONS
  "TM_VERSION=\"${TM_VERSION}\";TM_BUILD_NUMBER=\"${TM_BUILD_NUMBER}\";TM_BUILD_DATE=\"${TM_BUILD_DATE}\";TM_COMMIT_HASH=\"${TM_COMMIT_HASH}\";TM_BRANCH_NAME=\"${TM_BRANCH_NAME}\"")

if(TM_BUILD_TESTS)
  enable_testing()
  include(GoogleTest)
  file(GLOB_RECURSE _testing_srcs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/testing/*.cpp")
  list(FILTER _testing_srcs EXCLUDE REGEX "_test\\.cpp$")
  if(NOT _testing_srcs)
    set(_testing_srcs "${PROJECT_SOURCE_DIR}/cmake/empty.cpp")
  endif()
  add_library(tm_testing STATIC ${_testing_srcs})
  target_compile_options(tm_testing PRIVATE -Wall -Wextra -Werror)
  target_link_libraries(tm_testing PUBLIC tm_app GTest::gtest GTest::gmock)
  target_compile_definitions(tm_testing PUBLIC
    TM_BINARY_PATH="$<TARGET_FILE:tethermill>" TM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

  # Includes point down the layers only (the folder lists above are its source of truth).
  add_test(NAME include_direction
    COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/check-includes" "${PROJECT_SOURCE_DIR}")
  set_tests_properties(include_direction PROPERTIES LABELS layers)

  file(GLOB_RECURSE _testing_tests CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/testing/*_test.cpp")
  list(APPEND TM_TESTS_toolkit ${_testing_tests})
  foreach(layer IN LISTS TM_LAYERS)
    if(TM_TESTS_${layer})
      add_executable(tm_${layer}_tests ${TM_TESTS_${layer}})
      target_compile_options(tm_${layer}_tests PRIVATE -Wall -Wextra -Werror)
      target_link_libraries(tm_${layer}_tests PRIVATE tm_testing GTest::gtest_main GTest::gmock)
      add_dependencies(tm_${layer}_tests tethermill)
      gtest_discover_tests(tm_${layer}_tests PROPERTIES LABELS ${layer} DISCOVERY_TIMEOUT 60)
    endif()
  endforeach()
endif()

if(TM_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  file(GLOB _bench_srcs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/bench/*_bench.cpp")
  foreach(src IN LISTS _bench_srcs)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    # The benchmarks serve over the tests' shared fake HTTP server (so they need TM_BUILD_TESTS).
    target_link_libraries(${name} PRIVATE tm_testing benchmark::benchmark_main)
  endforeach()
endif()
