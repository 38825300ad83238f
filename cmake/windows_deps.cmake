# The Windows build's libraries, from Debian's packages of the build machine: fmt, spdlog, CLI11 and
# nlohmann-json header-only (only their own header folders are put on the include path, never
# /usr/include, whose C library headers are not the target's), hidapi's header (the library itself
# is loaded at run time), and GoogleTest built for the target from its sources.
set(VANTREL_HOST_INCLUDE /usr/include CACHE PATH "Where the build machine's header-only libraries are")
set(VANTREL_HEADER_DIR ${PROJECT_BINARY_DIR}/host-headers)
foreach(dir fmt spdlog CLI nlohmann hidapi)
  if(NOT EXISTS ${VANTREL_HOST_INCLUDE}/${dir})
    message(FATAL_ERROR "${VANTREL_HOST_INCLUDE}/${dir} is missing: run scripts/setup --windows")
  endif()
  file(MAKE_DIRECTORY ${VANTREL_HEADER_DIR})
  file(CREATE_LINK ${VANTREL_HOST_INCLUDE}/${dir} ${VANTREL_HEADER_DIR}/${dir} SYMBOLIC)
endforeach()

add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${VANTREL_HEADER_DIR})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY=1)
add_library(spdlog::spdlog INTERFACE IMPORTED GLOBAL)
target_link_libraries(spdlog::spdlog INTERFACE fmt::fmt)
add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
target_link_libraries(CLI11::CLI11 INTERFACE fmt::fmt)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_link_libraries(nlohmann_json::nlohmann_json INTERFACE fmt::fmt)
set(HIDAPI_INCLUDE_DIR ${VANTREL_HEADER_DIR} CACHE PATH "hidapi's header folder's parent")
set(VBOARD_HIDAPI_INCLUDE_DIR ${VANTREL_HEADER_DIR} CACHE PATH "hidapi's header folder's parent")

if(VANTREL_BUILD_TESTS)
  set(VANTREL_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources (Debian: googletest)")
  if(NOT EXISTS ${VANTREL_GTEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "${VANTREL_GTEST_SOURCE} is missing: run scripts/setup --windows")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(${VANTREL_GTEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

# vantrel serve's HTTP server: cpp-httplib's full single header from Debian's source package of the
# version the Linux build links (scripts/setup --windows unpacks it into .cache/cpp-httplib/src),
# compiled in. Without it the Windows build has every subcommand but serve.
set(VANTREL_HTTPLIB_DIR ${PROJECT_SOURCE_DIR}/.cache/cpp-httplib/src CACHE PATH
    "cpp-httplib's unpacked source package (its httplib.h), for vantrel serve")
if(EXISTS ${VANTREL_HTTPLIB_DIR}/httplib.h)
  file(STRINGS ${VANTREL_HTTPLIB_DIR}/httplib.h VANTREL_HTTPLIB_VERSION REGEX "^#define CPPHTTPLIB_VERSION ")
  string(REGEX REPLACE ".*\"(.*)\".*" "\\1" VANTREL_HTTPLIB_VERSION "${VANTREL_HTTPLIB_VERSION}")
  # serve's connection guard takes over the 0.11 server's keep-alive loop.
  if(VANTREL_HTTPLIB_VERSION MATCHES "^0\\.11\\.")
    add_library(httplib::httplib INTERFACE IMPORTED GLOBAL)
    # Only the header's own folder on the include path (it holds nothing else a source includes).
    target_include_directories(httplib::httplib SYSTEM INTERFACE ${VANTREL_HTTPLIB_DIR})
    # As Debian builds it (poll, here WSAPoll); no TLS or compression: serve uses neither.
    # windows.h without its min and max macros, and without the parts nothing here uses.
    target_compile_definitions(httplib::httplib INTERFACE CPPHTTPLIB_USE_POLL NOMINMAX WIN32_LEAN_AND_MEAN)
    target_link_libraries(httplib::httplib INTERFACE ws2_32)
    message(STATUS "cpp-httplib ${VANTREL_HTTPLIB_VERSION} for vantrel serve: ${VANTREL_HTTPLIB_DIR}/httplib.h")
  else()
    message(WARNING "${VANTREL_HTTPLIB_DIR}/httplib.h is cpp-httplib ${VANTREL_HTTPLIB_VERSION}, not 0.11: "
                    "vantrel serve is left out of this build")
  endif()
endif()
