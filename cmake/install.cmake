# `cmake --install <build> --prefix /usr` lays out the daemon as a Debian system keeps a
# service: the binary in bin, the systemd unit in lib/systemd/system, the user and group of
# the service in lib/sysusers.d, and the README with an example configuration for the service
# in share/doc/tethermill (examples/config.yaml). The unit runs /usr/bin/tethermill, so the
# prefix is /usr.
include(GNUInstallDirs)

# The installed binary is stripped and its debug information installed apart, under
# lib/debug/.build-id (cmake/split_debug.cmake); the build id names that file. The step also
# removes the debug file of this tree's earlier install, which its install manifest names.
target_link_options(tethermill PRIVATE "LINKER:--build-id=sha1")
foreach(_tool OBJCOPY STRIP READELF)
  if(NOT CMAKE_${_tool})
    message(FATAL_ERROR "no ${_tool} found (binutils), needed to install a stripped daemon")
  endif()
endforeach()
install(TARGETS tethermill RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(CODE "set(TM_SPLIT_BINARY \"${CMAKE_INSTALL_BINDIR}/tethermill\")
  set(TM_SPLIT_BUILD_DIR \"${CMAKE_BINARY_DIR}\")
  set(TM_OBJCOPY \"${CMAKE_OBJCOPY}\")
  set(TM_STRIP \"${CMAKE_STRIP}\")
  set(TM_READELF \"${CMAKE_READELF}\")")
install(SCRIPT cmake/split_debug.cmake)
install(FILES deploy/tethermill.service DESTINATION lib/systemd/system)
install(FILES deploy/tethermill.sysusers DESTINATION lib/sysusers.d RENAME tethermill.conf)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The example configuration of the service is deploy/config.yaml with what differs under
# systemd: the control socket in the unit's runtime directory, the log in the journal, and
# the database on the local server's socket directory (the service's /tmp is its own). Each
# text must be found, so that a change of deploy/config.yaml cannot leave the example wrong.
function(tm_example_replace var from to)
  string(FIND "${${var}}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "deploy/config.yaml no longer holds \"${from}\": update cmake/install.cmake")
  endif()
  string(REPLACE "${from}" "${to}" out "${${var}}")
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/deploy/config.yaml")
file(READ "${PROJECT_SOURCE_DIR}/deploy/config.yaml" _example)
tm_example_replace(_example
  "# The database section points at the throwaway PostgreSQL server that `bash scripts/run` starts
# (Unix-socket directory /tmp/tethermill-run-pg, trust authentication). The cluster section holds
# placeholders: replace them with the addresses and the user of your cluster."
  "# For the systemd service (tethermill.service): copy it to /etc/zarn-velt-connector/config.yaml
# (owner root, group tethermill, mode 0640). The database section names the database
# \"tethermill\" of the user \"tethermill\" on the local PostgreSQL server's socket, where peer
# authentication admits the service's user. The cluster section holds placeholders: replace
# them with the addresses and the user of your cluster.")
tm_example_replace(_example "host: /tmp/tethermill-run-pg" "host: /var/run/postgresql")
tm_example_replace(_example "  username: postgres" "  username: tethermill")
tm_example_replace(_example "  name: postgres" "  name: tethermill")
tm_example_replace(_example
  "  # A password is required; the throwaway server's trust authentication does not check it.
  password: not-checked-by-trust-auth"
  "  # A password is required; peer authentication on the local socket does not check it.
  password: not-checked-by-peer-auth")
tm_example_replace(_example "socket: /tmp/tethermill-run/connector.sock"
  "socket: /run/tethermill/connector.sock")
tm_example_replace(_example "driver: stdout" "driver: journald")
file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/deploy/config.example.yaml" CONTENT "${_example}")
install(FILES "${CMAKE_BINARY_DIR}/deploy/config.example.yaml"
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples RENAME config.yaml)

if(TM_BUILD_TESTS)
  # The service files: the install layout, systemd's verdict on the unit, and the unit's command
  # line run as its own user the way the unit runs it (scripts/check-service).
  add_test(NAME service_files
    COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/check-service" "${CMAKE_BINARY_DIR}"
      "$<TARGET_FILE:tm_fake_cluster>")
  set_tests_properties(service_files PROPERTIES LABELS app)
endif()
