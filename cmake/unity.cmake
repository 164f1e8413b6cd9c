# Unity builds: the sources of one folder compile as one translation unit (in chunks of at most
# TM_UNITY_MAX files), so that the heavy headers (the JSON library, fmt, GoogleTest, Asio) are
# parsed and their templates instantiated once per folder instead of once per file. A cold
# build costs well under half the CPU time this way.
#
# The generated files include the sources by their path from the repository root (not an
# absolute one), so that a worktree elsewhere produces the same text and still hits ccache.
# Each compiler diagnostic still names the real source file and line.
#
# Since a folder's files share one unit, names at file scope (also in anonymous namespaces and
# `static` ones) must be unique within the folder. Configure with -DTM_UNITY=OFF to compile
# file by file, for instance to check that every file includes what it uses.

option(TM_UNITY "Compile each folder's sources as one unit" ON)
set(TM_UNITY_MAX 16 CACHE STRING "Most source files in one unity unit")
# Folders (from the repository root) whose files compile one by one all the same; an entry
# "<target>:<folder>" does so for that target's files of the folder only (a folder whose
# library files share a unit while its tests still repeat a helper name).
set(TM_UNITY_SKIP "")

# tm_unity_sources(<out-var> <name> <source>...): the sources to compile for target <name>:
# the unity files of the folders with more than one source; the files that are alone in
# their folder, pooled into unity files of their own ("lone_<n>.cpp"), since a file alone
# would parse the heavy headers for itself; and the files of skipped folders as they are.
function(tm_unity_sources out name)
  if(NOT TM_UNITY)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(_dirs "")
  foreach(f IN LISTS ARGN)
    get_filename_component(_d "${f}" DIRECTORY)
    list(APPEND _dirs "${_d}")
  endforeach()
  list(REMOVE_DUPLICATES _dirs)

  set(_result "")
  set(_lone "")
  foreach(dir IN LISTS _dirs)
    set(_files "")
    foreach(f IN LISTS ARGN)
      get_filename_component(_d "${f}" DIRECTORY)
      if(_d STREQUAL dir)
        list(APPEND _files "${f}")
      endif()
    endforeach()
    list(LENGTH _files _n)
    file(RELATIVE_PATH _reldir "${PROJECT_SOURCE_DIR}" "${dir}")
    if(_reldir IN_LIST TM_UNITY_SKIP OR "${name}:${_reldir}" IN_LIST TM_UNITY_SKIP)
      list(APPEND _result ${_files})
    elseif(_n LESS 2)
      list(APPEND _lone ${_files})
    else()
      string(REGEX REPLACE "[^A-Za-z0-9_]" "_" _stem "${_reldir}")
      _tm_unity_chunks(_units ${name} ${_stem} ${_files})
      list(APPEND _result ${_units})
    endif()
  endforeach()
  list(LENGTH _lone _n)
  if(_n EQUAL 1)
    list(APPEND _result ${_lone})
  elseif(_n GREATER 1)
    _tm_unity_chunks(_units ${name} lone ${_lone})
    list(APPEND _result ${_units})
  endif()
  set(${out} ${_result} PARENT_SCOPE)
endfunction()

# _tm_unity_chunks(<out-var> <name> <stem> <file>...): writes the files, sorted, into unity files
# <stem>_1.cpp, <stem>_2.cpp... of nearly equal size, none larger than TM_UNITY_MAX.
function(_tm_unity_chunks out name stem)
  set(_files ${ARGN})
  list(SORT _files)
  list(LENGTH _files _n)
  math(EXPR _chunks "(${_n} + ${TM_UNITY_MAX} - 1) / ${TM_UNITY_MAX}")
  math(EXPR _per "(${_n} + ${_chunks} - 1) / ${_chunks}")
  set(_result "")
  set(_index 0)
  set(_done 0)
  set(_chunk 1)
  set(_content "")
  foreach(f IN LISTS _files)
    file(RELATIVE_PATH _rel "${PROJECT_SOURCE_DIR}" "${f}")
    string(APPEND _content "#include \"${_rel}\"\n")
    math(EXPR _index "${_index} + 1")
    math(EXPR _done "${_done} + 1")
    if(_index EQUAL _per OR _done EQUAL _n)
      set(_unit "${CMAKE_BINARY_DIR}/unity/${name}/${stem}_${_chunk}.cpp")
      _tm_write_if_changed("${_unit}" "${_content}")
      list(APPEND _result "${_unit}")
      math(EXPR _chunk "${_chunk} + 1")
      set(_index 0)
      set(_content "")
    endif()
  endforeach()
  set(${out} ${_result} PARENT_SCOPE)
endfunction()

# Rewrites a generated unit only when its text changes, so a reconfigure rebuilds nothing.
function(_tm_write_if_changed path content)
  set(_old "")
  if(EXISTS "${path}")
    file(READ "${path}" _old)
  endif()
  if(NOT _old STREQUAL content)
    file(WRITE "${path}" "${content}")
  endif()
endfunction()
