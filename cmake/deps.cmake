# Third-party libraries, all from Debian packages.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

find_package(CURL REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(PostgreSQL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(fmt REQUIRED)
find_package(prometheus-cpp REQUIRED COMPONENTS core)
find_package(OpenSSL REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
find_package(ZLIB REQUIRED)
# The journal library is loaded at run time by the journald log driver; only its test links it.
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
find_library(CRYPT_LIBRARY crypt REQUIRED)
find_library(BOOST_STACKTRACE_LIBRARY boost_stacktrace_backtrace REQUIRED)
find_package(GTest REQUIRED)

add_library(tm_thirdparty INTERFACE)
target_link_libraries(tm_thirdparty INTERFACE
  Threads::Threads CURL::libcurl Boost::headers PostgreSQL::PostgreSQL
  nlohmann_json::nlohmann_json yaml-cpp fmt::fmt prometheus-cpp::core
  OpenSSL::SSL OpenSSL::Crypto PkgConfig::LIBZIP ZLIB::ZLIB PkgConfig::UUID
  ${CRYPT_LIBRARY} ${BOOST_STACKTRACE_LIBRARY} dl)
# Asio of Boost 1.74 looks for clang's coroutines by the macro of the old Coroutines TS, which
# clang 16 in C++20 no longer defines; it has the standard coroutines of <coroutine>, which
# Asio then uses as it does under GCC.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_definitions(tm_thirdparty INTERFACE BOOST_ASIO_HAS_CO_AWAIT=1)
endif()
