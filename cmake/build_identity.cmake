# The build identity of the daemon: version, build number, build date, commit and branch.
# The version is the project's declared one; the build number a cache variable (0 unless
# given, as release builds do: -DTM_BUILD_NUMBER=924).
#
# Included from the project, it declares the cache variables and tm_add_build_identity().
# Run as a script (cmake -P) on every build, it writes the generated header, and rewrites it
# only when the identity changed or the libraries the binary is linked from are newer than
# it: a build that changes nothing recompiles nothing, a pull or an edit recompiles the one
# file that includes the header, and the date is the time of the build that produced the
# binary, not of the last configure.
#
# A non-empty cache variable wins over what the checkout says (release builds set them).

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode. Inputs (-D): OUTPUT, SOURCE_DIR, INPUTS (;-list of files whose change means
  # a new binary), VERSION, BUILD_NUMBER, BUILD_DATE, COMMIT_HASH, BRANCH_NAME.
  set(_commit "${COMMIT_HASH}")
  if(_commit STREQUAL "")
    execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
      OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  set(_branch "${BRANCH_NAME}")
  if(_branch STREQUAL "")
    execute_process(COMMAND git rev-parse --abbrev-ref HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
      OUTPUT_VARIABLE _branch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    # A detached checkout has no branch: the version line then says "local".
    if(_branch STREQUAL "HEAD")
      set(_branch "")
    endif()
  endif()

  # Everything but the date; the date alone never makes the header stale.
  set(_key "${VERSION}|${BUILD_NUMBER}|${BUILD_DATE}|${_commit}|${_branch}")
  set(_stale TRUE)
  if(EXISTS "${OUTPUT}")
    file(STRINGS "${OUTPUT}" _old_key LIMIT_COUNT 1 REGEX "^// identity: ")
    if(_old_key STREQUAL "// identity: ${_key}")
      set(_stale FALSE)
      string(REPLACE "|" ";" _inputs "${INPUTS}")
      foreach(f IN LISTS _inputs)
        if(EXISTS "${f}" AND "${f}" IS_NEWER_THAN "${OUTPUT}")
          set(_stale TRUE)
        endif()
      endforeach()
    endif()
  endif()
  if(NOT _stale)
    return()
  endif()

  set(_date "${BUILD_DATE}")
  if(_date STREQUAL "")
    string(TIMESTAMP _date "%Y-%m-%dT%H:%M:%SZ" UTC)
  endif()
  file(WRITE "${OUTPUT}.tmp"
    "// Generated at build time by cmake/build_identity.cmake; do not edit.\n"
    "// identity: ${_key}\n"
    "#pragma once\n"
    "#define TM_VERSION \"${VERSION}\"\n"
    "#define TM_BUILD_NUMBER \"${BUILD_NUMBER}\"\n"
    "#define TM_BUILD_DATE \"${_date}\"\n"
    "#define TM_COMMIT_HASH \"${_commit}\"\n"
    "#define TM_BRANCH_NAME \"${_branch}\"\n")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
  return()
endif()

# Earlier builds stored the commit, branch and date found at configure time in these cache
# variables, which then stuck; drop such values so that the build finds them afresh.
set(_tm_vars TM_BUILD_DATE TM_COMMIT_HASH TM_BRANCH_NAME)
set(_tm_old_docs "Build date" "Commit hash" "Branch name")
foreach(_var _doc IN ZIP_LISTS _tm_vars _tm_old_docs)
  get_property(_help CACHE ${_var} PROPERTY HELPSTRING)
  if(_help STREQUAL _doc)
    unset(${_var} CACHE)
  endif()
endforeach()

# The version is the project's (project(... VERSION) in the top CMakeLists.txt). Earlier trees
# kept a version of their own in the cache, 0.0.0 unless given: drop it, so that the
# declaration is the one source.
if(DEFINED CACHE{TM_VERSION})
  unset(TM_VERSION CACHE)
endif()
set(TM_VERSION "${PROJECT_VERSION}")
set(TM_BUILD_NUMBER "0" CACHE STRING "Build number")
set(TM_BUILD_DATE "" CACHE STRING "Build date (empty: the time of the build)")
set(TM_COMMIT_HASH "" CACHE STRING "Commit hash (empty: the checkout's HEAD at build time)")
set(TM_BRANCH_NAME "" CACHE STRING "Branch name (empty: the checkout's branch at build time)")

set(_tm_build_identity_script "${CMAKE_CURRENT_LIST_FILE}")

# Gives `target` the generated header `header` (a path below the generated include folder),
# refreshed on every build.
function(tm_add_build_identity target header)
  set(out "${PROJECT_BINARY_DIR}/generated/${header}")
  set(inputs "")
  foreach(layer IN LISTS TM_LAYERS)
    list(APPEND inputs "$<TARGET_FILE:tm_${layer}>")
  endforeach()
  list(JOIN inputs "|" inputs)
  add_custom_target(${target}_build_identity
    COMMAND ${CMAKE_COMMAND}
      "-DOUTPUT=${out}" "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}" "-DINPUTS=${inputs}"
      "-DVERSION=${TM_VERSION}" "-DBUILD_NUMBER=${TM_BUILD_NUMBER}"
      "-DBUILD_DATE=${TM_BUILD_DATE}" "-DCOMMIT_HASH=${TM_COMMIT_HASH}"
      "-DBRANCH_NAME=${TM_BRANCH_NAME}"
      -P "${_tm_build_identity_script}"
    BYPRODUCTS "${out}"
    COMMENT "Build identity"
    VERBATIM)
  foreach(layer IN LISTS TM_LAYERS)
    add_dependencies(${target}_build_identity tm_${layer})
  endforeach()
  add_dependencies(${target} ${target}_build_identity)
  target_include_directories(${target} PRIVATE "${PROJECT_BINARY_DIR}/generated")
endfunction()
