# Install-time step (see cmake/install.cmake): the installed daemon is stripped, and its debug
# information goes to a file of its own where Debian keeps the debug files of a package,
# <prefix>/lib/debug/.build-id/<first two hex digits of the build id>/<the rest>.debug, where gdb
# finds it by the binary's build id (the stripped binary also carries a debug link naming it).
# Without debug information in the binary (`cmake --install --strip`, or a build without -g)
# it is only stripped.
#
# An install over an earlier one replaces its binary, whose debug file nothing would name again
# (install_manifest.txt lists the last install's files only): each upgrade would leave one
# behind. So after the copy the step removes the debug file that the earlier install of this
# build tree made, as its install_manifest.txt (not yet rewritten) names it, unless the new
# one has the same name (the same build installed again) or a Debian package owns that file
# (`dpkg-query -S`), and its folder when that is left empty. A debug file that no earlier
# install of this tree made (a package's, another tree's) is never touched.
#
# Set by install.cmake: TM_SPLIT_BINARY (the installed binary, below the prefix),
# TM_SPLIT_BUILD_DIR (the build tree, whose install_manifest.txt names the earlier install's
# files), TM_OBJCOPY, TM_STRIP and TM_READELF.

set(_root "$ENV{DESTDIR}")
set(_prefix "${_root}${CMAKE_INSTALL_PREFIX}")
set(_bin "${_prefix}/${TM_SPLIT_BINARY}")

# The path of the debug file of `elf_text` (readelf's notes), or "" without a build id.
function(tm_split_debug_path out elf_text)
  set(path "")
  if(elf_text MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    set(path "${_prefix}/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

if(NOT EXISTS "${_bin}")
  message(FATAL_ERROR "split debug information: ${_bin} was not installed")
endif()

function(tm_split_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " cmd)
    message(FATAL_ERROR "split debug information: `${cmd}` failed (${rc}): ${out}")
  endif()
endfunction()

execute_process(COMMAND "${TM_READELF}" -n -S -W "${_bin}" RESULT_VARIABLE _rc
  OUTPUT_VARIABLE _elf ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "split debug information: readelf ${_bin}: ${_err}")
endif()

tm_split_debug_path(_debug "${_elf}")
if(_elf MATCHES "\\.debug_info")
  if(_debug STREQUAL "")
    message(FATAL_ERROR "split debug information: ${_bin} has no build id")
  endif()
  get_filename_component(_debug_dir "${_debug}" DIRECTORY)
  file(MAKE_DIRECTORY "${_debug_dir}")
  message(STATUS "Installing: ${_debug}")
  # Not compressed: compressing a sanitized build's debug information would add seconds to
  # every install, the test command's included.
  tm_split_run("${TM_OBJCOPY}" --only-keep-debug "${_bin}" "${_debug}")
  file(CHMOD "${_debug}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  tm_split_run("${TM_STRIP}" --strip-all --remove-section=.comment "${_bin}")
  tm_split_run("${TM_OBJCOPY}" "--add-gnu-debuglink=${_debug}" "${_bin}")
  # Listed with the installed files, so that install_manifest.txt names it too.
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_debug}")
else()
  tm_split_run("${TM_STRIP}" --strip-all --remove-section=.comment "${_bin}")
  # A binary left in place as up to date is the stripped one of an earlier install of this
  # build: its debug file stays, and is named with this install's files.
  if(NOT _debug STREQUAL "" AND EXISTS "${_debug}")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_debug}")
  else()
    set(_debug "")
  endif()
endif()
message(STATUS "Stripped: ${_bin}")

# The earlier install's debug file, and its folder once empty. Its manifest is the one cmake
# writes at the end of this install (install_manifest_<component>.txt for a component's).
if(CMAKE_INSTALL_COMPONENT)
  set(_manifest "${TM_SPLIT_BUILD_DIR}/install_manifest_${CMAKE_INSTALL_COMPONENT}.txt")
else()
  set(_manifest "${TM_SPLIT_BUILD_DIR}/install_manifest.txt")
endif()
set(_earlier "")
if(EXISTS "${_manifest}")
  file(STRINGS "${_manifest}" _earlier REGEX "/lib/debug/\\.build-id/[0-9a-f][0-9a-f]/[0-9a-f]+\\.debug$")
endif()
set(_debug_root "${_prefix}/lib/debug/.build-id/")
string(LENGTH "${_debug_root}" _debug_root_length)
find_program(_dpkg_query dpkg-query)
foreach(_old IN LISTS _earlier)
  string(SUBSTRING "${_old}" 0 ${_debug_root_length} _old_root)
  if(NOT _old_root STREQUAL _debug_root OR _old STREQUAL _debug OR NOT EXISTS "${_old}")
    continue()
  endif()
  if(_dpkg_query)
    execute_process(COMMAND "${_dpkg_query}" -S "${_old}" RESULT_VARIABLE _rc
      OUTPUT_VARIABLE _owner ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(_rc EQUAL 0)
      message(STATUS "Kept, a package's: ${_owner}")
      continue()
    endif()
  endif()
  message(STATUS "Removing the replaced build's: ${_old}")
  file(REMOVE "${_old}")
  # rmdir leaves a folder that holds anything else (another package's debug file).
  get_filename_component(_old_dir "${_old}" DIRECTORY)
  execute_process(COMMAND rmdir --ignore-fail-on-non-empty "${_old_dir}"
    OUTPUT_QUIET ERROR_QUIET)
endforeach()
