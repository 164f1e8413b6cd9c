# The code is split into layers, one static library each; a layer may use only the layers
# below it. Sources are found by folder: every *.cpp under a layer's folders belongs to it,
# *_test.cpp files go into that layer's test binary. Add a new folder to the right layer here.

include(cmake/unity.cmake)
# Every folder compiles as one unit (its tests too), which is most of what keeps a cold build
# short: a file alone pays the parse of GoogleTest, gMock and the JSON library again. Names at
# file scope are therefore unique within their folder; TM_UNITY_SKIP (cmake/unity.cmake) lists
# the folders that still compile file by file, none at present.

set(TM_LAYERS toolkit frame persistence httpclients cluster appliance provisioning app)

# Bottom: the project's core types and the common toolkit.
set(TM_LAYER_toolkit
  pkg/core pkg/model pkg/iox pkg/context pkg/jobutil pkg/eventbus pkg/progress pkg/repeatx
  pkg/clocking pkg/jitter pkg/scribe pkg/app_info pkg/korvane/domain_error
  pkg/json_converter pkg/jsonrec pkg/errorx pkg/hashenc pkg/hashstr pkg/optional pkg/fmtx pkg/syncx
  pkg/ignoring pkg/logcore pkg/logfx pkg/strx pkg/chanx pkg/recovery pkg/http/server pkg/uuidx
  pkg/request_id pkg/logging pkg/http/middlewares pkg/servers connector/internal/jobs
  connector/internal/exe connector/internal/jobx connector/internal/jobutilx
  connector/internal/events connector/internal/logx connector/internal/zvcerr
  connector/internal/rollback)

# The daemon frame: configuration, logging, signal trap, HTTP server, health and metrics.
set(TM_LAYER_frame
  connector/internal/config connector/internal/logstats
  connector/internal/unitenv pkg/trap
  connector/internal/unit/healthunit connector/internal/unit/metricsunit)

# Persistence.
set(TM_LAYER_persistence
  connector/internal/database connector/internal/logic pkg/encryption)

# Outbound HTTP and the cloud clients.
set(TM_LAYER_httpclients
  connector/internal/httpcx connector/internal/zvchttp connector/internal/cloud
  connector/service pkg/http/httpc pkg/http/httpmetrics pkg/http/httperr pkg/clients
  pkg/token pkg/netx pkg/idp_token pkg/sanitize_http_addr pkg/korvane/backup_account_server
  pkg/korvane/agent_manager pkg/korvane/token_provider pkg/urlx pkg/tasker
  connector/internal/taskx connector/internal/api)

# The cluster: the OpenStack operations layer, the administration panel and its identity
# providers, and the hub over the cluster's services with its HTTP client metrics.
set(TM_LAYER_cluster
  connector/internal/openstack connector/internal/zvadmin connector/internal/webcp
  connector/internal/idp-manager pkg/kpx usage connector/internal/zarnvelt connector/internal/httpcl
  connector/internal/provisioning/kpx connector/internal/provisioning/webcpx
  connector/recycle_bin)

# The virtual appliance: build discovery, first-boot data, image cache and VM creation.
set(TM_LAYER_appliance
  virtual-appliance-deployer connector/pkg/va connector/pkg/zipopen
  connector/internal/provisioning/va)

# Tenant provisioning: the coordinator of the tenant operations, over the tenant resources of
# the cluster layer and the appliance deployer; and the repair passes (reconcile), which take
# tenants under the coordinator's tenant locks. Its folder holds the folders of those layers
# (kpx, webcpx, va), so it is read without its subfolders (TM_FLAT_FOLDERS).
set(TM_LAYER_provisioning
  connector/internal/provisioning connector/internal/reconcile)

# Top: units and the command line.
set(TM_LAYER_app
  connector/internal/unit/taskunit connector/internal/unit/agentunit connector/internal/unit/rootunit
  connector/internal/unit/agentctlunit
  connector/internal/zvcapp
  connector/internal/unit/ctrlapiunit connector/internal/unit/usageunit
  connector/cmd/tethermill/cli)

# Folders whose own files alone belong to their layer: their subfolders are listed in other
# layers (or are to be listed when they are made).
set(TM_FLAT_FOLDERS connector/internal/provisioning)

set(_below "")
set(_in_layers "")
foreach(layer IN LISTS TM_LAYERS)
  set(_srcs "")
  set(_tests "")
  foreach(dir IN LISTS TM_LAYER_${layer})
    # A listed folder that is not there is a typing error or a folder moved away: its code
    # would silently leave the build.
    if(NOT IS_DIRECTORY "${PROJECT_SOURCE_DIR}/${dir}")
      message(FATAL_ERROR "layer ${layer} lists ${dir}, which does not exist")
    endif()
    if(dir IN_LIST TM_FLAT_FOLDERS)
      file(GLOB _found CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${dir}/*.cpp")
    else()
      file(GLOB_RECURSE _found CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${dir}/*.cpp")
    endif()
    foreach(f IN LISTS _found)
      if(f IN_LIST _in_layers)
        message(FATAL_ERROR "${f} is in two layers (folders of two layers contain it)")
      endif()
      list(APPEND _in_layers ${f})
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
  tm_unity_sources(_srcs tm_${layer} ${_srcs})
  add_library(tm_${layer} STATIC ${_srcs})
  target_include_directories(tm_${layer} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(tm_${layer} PRIVATE -Wall -Wextra -Werror)
  target_link_libraries(tm_${layer} PUBLIC ${_below} tm_thirdparty)
  set(TM_TESTS_${layer} ${_tests})
  set(_below tm_${layer})
endforeach()

# Every source file belongs to a layer (the entry point excepted), so that no code is left
# out of the build and its tests unseen.
file(GLOB_RECURSE _all_sources CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/connector/*.cpp" "${PROJECT_SOURCE_DIR}/pkg/*.cpp"
  "${PROJECT_SOURCE_DIR}/usage/*.cpp" "${PROJECT_SOURCE_DIR}/virtual-appliance-deployer/*.cpp")
list(REMOVE_ITEM _all_sources "${PROJECT_SOURCE_DIR}/connector/cmd/tethermill/main.cpp")
list(REMOVE_ITEM _all_sources ${_in_layers})
if(_all_sources)
  list(JOIN _all_sources "\n  " _orphans)
  message(FATAL_ERROR "source files in no layer (add their folder to cmake/layers.cmake):\n  ${_orphans}")
endif()

# The entry point. The build identity (commit, branch, date) is found at build time and
# written to a generated header that main.cpp alone includes; see cmake/build_identity.cmake.
include(cmake/build_identity.cmake)
add_executable(tethermill connector/cmd/tethermill/main.cpp)
target_compile_options(tethermill PRIVATE -Wall -Wextra -Werror)
target_link_libraries(tethermill PRIVATE tm_app)
# GnuTLS finds the hook that skips its load-time initialisation only among exported symbols.
target_link_options(tethermill PRIVATE "LINKER:--export-dynamic-symbol=_gnutls_global_init_skip")
tm_add_build_identity(tethermill connector/cmd/tethermill/build_identity.h)

# Test support, split by the lowest layer whose code it uses: a layer's test binary links its
# own layer and the support of that layer and the ones below, not the whole daemon. Entries
# are globs relative to the repository root.
set(TM_TESTING_toolkit
  testing/clock_driver.cpp testing/error_matchers.cpp testing/eventually.cpp testing/httpfake/*.cpp testing/journal.cpp
  testing/log_capture.cpp testing/process.cpp testing/temp_dir.cpp testing/threads.cpp
  testing/digest.cpp testing/progress_log.cpp testing/gzip.cpp)
set(TM_TESTING_frame testing/fake_signals.cpp)
set(TM_TESTING_persistence testing/pg/*.cpp testing/example_config.cpp)
set(TM_TESTING_httpclients testing/cloudfake/*.cpp)
set(TM_TESTING_cluster testing/clusterfake/*.cpp)
set(TM_TESTING_appliance testing/appliancefake/*.cpp testing/daemonenv/*.cpp)

# The test support is built for the tests and for the benchmarks, which serve over its fakes.
if(TM_BUILD_TESTS OR TM_BUILD_BENCH)
  file(GLOB_RECURSE _testing_all CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/testing/*.cpp")
  list(FILTER _testing_all EXCLUDE REGEX "_(test|main)\\.cpp$")
  set(_testing_assigned "")
  set(_testing_below "")
  foreach(layer IN LISTS TM_LAYERS)
    set(_globs "")
    foreach(g IN LISTS TM_TESTING_${layer})
      list(APPEND _globs "${PROJECT_SOURCE_DIR}/${g}")
    endforeach()
    set(_srcs "")
    if(_globs)
      file(GLOB _srcs CONFIGURE_DEPENDS ${_globs})
      list(FILTER _srcs EXCLUDE REGEX "_(test|main)\\.cpp$")
    endif()
    if(_srcs)
      list(APPEND _testing_assigned ${_srcs})
      tm_unity_sources(_units tm_testing_${layer} ${_srcs})
      add_library(tm_testing_${layer} STATIC ${_units})
      target_compile_options(tm_testing_${layer} PRIVATE -Wall -Wextra -Werror)
      target_link_libraries(tm_testing_${layer} PUBLIC tm_${layer} ${_testing_below} GTest::gtest
        GTest::gmock)
      target_compile_definitions(tm_testing_${layer} PUBLIC TM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
      set(_testing_below tm_testing_${layer})
    endif()
    set(TM_TESTING_LIB_${layer} ${_testing_below})
  endforeach()
  set(_testing_unassigned ${_testing_all})
  if(_testing_assigned)
    list(REMOVE_ITEM _testing_unassigned ${_testing_assigned})
  endif()
  if(_testing_unassigned)
    message(FATAL_ERROR "Test support files in no layer (add them to TM_TESTING_<layer> in "
      "cmake/layers.cmake): ${_testing_unassigned}")
  endif()

  # The fake cluster as a process (a "_main.cpp" is a program, not support): the local
  # stand-in of scripts/run and the benchmarks.
  add_executable(tm_fake_cluster testing/clusterfake/fake_cluster_main.cpp)
  target_compile_options(tm_fake_cluster PRIVATE -Wall -Wextra -Werror)
  target_link_libraries(tm_fake_cluster PRIVATE tm_testing_cluster)
  # The daemon's surroundings with registrations: cluster, clouds and database (the benchmarks,
  # so built where they are).
  if(TM_BUILD_BENCH)
    add_executable(tm_daemon_env testing/daemonenv/daemon_env_main.cpp)
    target_compile_options(tm_daemon_env PRIVATE -Wall -Wextra -Werror)
    target_link_libraries(tm_daemon_env PRIVATE tm_testing_appliance)
  endif()
endif()

if(TM_BUILD_TESTS)
  enable_testing()
  set(TM_TEST_SHARDS 6 CACHE STRING "Number of processes each layer's test binary is split into")

  # Includes point down the layers only (the folder lists above are its source of truth).
  add_test(NAME include_direction
    COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/check-includes" "${PROJECT_SOURCE_DIR}")
  set_tests_properties(include_direction PROPERTIES LABELS layers)

  file(GLOB_RECURSE _testing_tests CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/testing/*_test.cpp")
  # The tests of a layer's fakes run in that layer's binary, which links the fakes.
  foreach(_fake cloudfake:httpclients clusterfake:cluster appliancefake:appliance)
    string(REPLACE ":" ";" _fake "${_fake}")
    list(GET _fake 0 _fake_dir)
    list(GET _fake 1 _fake_layer)
    file(GLOB _fake_tests CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/testing/${_fake_dir}/*_test.cpp")
    if(_fake_tests)
      list(REMOVE_ITEM _testing_tests ${_fake_tests})
      list(APPEND TM_TESTS_${_fake_layer} ${_fake_tests})
    endif()
  endforeach()
  list(APPEND TM_TESTS_toolkit ${_testing_tests})
  foreach(layer IN LISTS TM_LAYERS)
    if(TM_TESTS_${layer})
      tm_unity_sources(_units tm_${layer}_tests ${TM_TESTS_${layer}})
      add_executable(tm_${layer}_tests ${_units})
      target_compile_options(tm_${layer}_tests PRIVATE -Wall -Wextra -Werror)
      target_link_libraries(tm_${layer}_tests PRIVATE tm_${layer} ${TM_TESTING_LIB_${layer}}
        GTest::gtest GTest::gtest_main)
      target_compile_definitions(tm_${layer}_tests PRIVATE TM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
      # Each binary runs as a few gtest shards rather than one process per test: a sanitizer
      # build pays about a second of start-up per process, which made the start-ups the bulk
      # of the test phase. A failing shard's output names the failing tests; run one with
      # the binary's --gtest_filter.
      # The two top layers run the daemon and whole provisionings: twice the shards, and they
      # start first (a higher COST), so that a fresh run without CTest's timing history does
      # not end waiting on the longest shards started last.
      set(_shards ${TM_TEST_SHARDS})
      set(_cost 1)
      if(layer STREQUAL "app" OR layer STREQUAL "provisioning")
        math(EXPR _shards "${TM_TEST_SHARDS} * 2")
        set(_cost 100)
      endif()
      foreach(_shard RANGE 1 ${_shards})
        math(EXPR _index "${_shard} - 1")
        set(_name tm_${layer}_tests.shard${_shard}of${_shards})
        add_test(NAME ${_name} COMMAND tm_${layer}_tests --gtest_brief=1)
        set(_env "GTEST_TOTAL_SHARDS=${_shards};GTEST_SHARD_INDEX=${_index}")
        if(TM_TSAN)
          # Reports from inside OpenSSL, which is not instrumented (see the file); the daemons
          # the tests start inherit it.
          list(APPEND _env
            "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/scripts/tsan-suppressions.txt")
        endif()
        set_tests_properties(${_name} PROPERTIES LABELS ${layer} COST ${_cost}
          ENVIRONMENT "${_env}")
      endforeach()
    endif()
  endforeach()
  # Everything CTest runs, without the benchmarks: the test command builds this first and the
  # benchmarks later, in the time the tests leave the cores idle.
  set(_test_targets tethermill tm_fake_cluster)
  foreach(layer IN LISTS TM_LAYERS)
    if(TM_TESTS_${layer})
      list(APPEND _test_targets tm_${layer}_tests)
    endif()
  endforeach()
  add_custom_target(tm_tests)
  add_dependencies(tm_tests ${_test_targets})
  # The journald driver's test reads its entry back from the journal.
  target_link_libraries(tm_toolkit_tests PRIVATE PkgConfig::SYSTEMD)
  # The fake cluster's own tests run it as a process.
  target_compile_definitions(tm_cluster_tests PRIVATE
    TM_FAKE_CLUSTER_PATH="$<TARGET_FILE:tm_fake_cluster>")
  add_dependencies(tm_cluster_tests tm_fake_cluster)
  # The command-line tests run the daemon itself.
  target_compile_definitions(tm_app_tests PRIVATE TM_BINARY_PATH="$<TARGET_FILE:tethermill>")
  add_dependencies(tm_app_tests tethermill)

  # The acceptance suite runs the daemon against a real OpenStack cloud (scripts/acceptance):
  # outside `all` and outside CTest, so that the test command neither builds nor runs it.
  file(GLOB _acceptance_srcs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/acceptance/*.cpp")
  add_executable(tm_acceptance_tests EXCLUDE_FROM_ALL ${_acceptance_srcs})
  target_compile_options(tm_acceptance_tests PRIVATE -Wall -Wextra -Werror)
  target_link_libraries(tm_acceptance_tests PRIVATE tm_app ${TM_TESTING_LIB_app} GTest::gtest
    GTest::gtest_main)
  target_compile_definitions(tm_acceptance_tests PRIVATE
    TM_BINARY_PATH="$<TARGET_FILE:tethermill>")
  add_dependencies(tm_acceptance_tests tethermill)
endif()

if(TM_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  file(GLOB _bench_srcs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/bench/*_bench.cpp")
  foreach(src IN LISTS _bench_srcs)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    # The benchmarks serve over the tests' shared fakes: they link the test support of every
    # layer, and every layer (also those above the last one with test support).
    target_link_libraries(${name} PRIVATE ${_testing_below} ${_below} benchmark::benchmark_main)
  endforeach()
endif()
