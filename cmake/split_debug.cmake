# Install-time step (see cmake/install.cmake): the installed daemon is stripped, and its debug
# information goes to a file of its own where Debian keeps the debug files of a package,
# <prefix>/lib/debug/.build-id/<first two hex digits of the build id>/<the rest>.debug, where gdb
# finds it by the binary's build id (the stripped binary also carries a debug link naming it).
# Without debug information in the binary (`cmake --install --strip`, or a build without -g)
# it is only stripped.
#
# Set by install.cmake: TM_SPLIT_BINARY (the installed binary, below the prefix), TM_OBJCOPY,
# TM_STRIP and TM_READELF.

set(_root "$ENV{DESTDIR}")
set(_bin "${_root}${CMAKE_INSTALL_PREFIX}/${TM_SPLIT_BINARY}")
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

if(_elf MATCHES "\\.debug_info")
  if(NOT _elf MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "split debug information: ${_bin} has no build id")
  endif()
  set(_debug_rel "lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")
  set(_debug "${_root}${CMAKE_INSTALL_PREFIX}/${_debug_rel}")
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
endif()
message(STATUS "Stripped: ${_bin}")
