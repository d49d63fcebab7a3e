# The Windows build's dependencies (included by the top-level CMakeLists.txt when WIN32).
#
# OpenSSL, libcurl and x264 come from KELTO_WINDOWS_DEPS, the prefix that scripts/windows-deps built
# from Debian's source packages. Boost and nlohmann/json are header-only and taken from the host's
# Debian packages; GoogleTest is built here from the source that Debian's googletest package ships.
set(KELTO_WINDOWS_DEPS "" CACHE PATH "prefix of the libraries cross-built by scripts/windows-deps")
if(NOT EXISTS "${KELTO_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "KELTO_WINDOWS_DEPS (\"${KELTO_WINDOWS_DEPS}\") is not a prefix built by scripts/windows-deps; "
                      "configure with -DKELTO_WINDOWS_DEPS=$(scripts/windows-deps)")
endif()
if(KELTO_SANITIZE OR KELTO_TSAN)
  message(FATAL_ERROR "KELTO_SANITIZE and KELTO_TSAN need the Linux build: mingw-w64 has no sanitizer runtimes")
endif()

# Windows 10 and later; UNICODE makes the Win32 calls and structures without a suffix the wide ones.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)

set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR "${KELTO_WINDOWS_DEPS}")
find_package(OpenSSL 3 REQUIRED)
find_package(CURL CONFIG REQUIRED PATHS "${KELTO_WINDOWS_DEPS}" NO_DEFAULT_PATH)
find_package(Threads REQUIRED)

# pkg-config sees only the cross-built libraries' files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${KELTO_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
find_package(PkgConfig REQUIRED)

# The host's /usr/include holds glibc's headers too, which must never come before mingw-w64's: the
# two header-only libraries are reached through a folder that holds only them.
set(kelto_host_headers "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${kelto_host_headers}")
foreach(dir nlohmann boost)
  if(NOT EXISTS "/usr/include/${dir}")
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/setup --windows")
  endif()
  file(CREATE_LINK "/usr/include/${dir}" "${kelto_host_headers}/${dir}" SYMBOLIC)
endforeach()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${kelto_host_headers}")
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${kelto_host_headers}"
                                                INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")

# GoogleTest and GoogleMock from Debian's source, as static libraries of this build. Their targets
# come with the GTest:: names that the Linux build gets from find_package(GTest).
if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
  message(FATAL_ERROR "/usr/src/googletest is missing: run scripts/setup --windows")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)

# Every package and both programs. Left out: the development gateway and the end-to-end tests in
# tests/, which run natively and drive the Windows programs through Wine (label windows), and WebRTC,
# whose GStreamer stack is not cross-built (KELTO_WEBRTC).
set(KELTO_WINDOWS_PACKAGES
  src/base
  src/pem
  src/job
  src/releasesign
  src/http
  src/enroll
  src/selfupdate
  src/inventory
  src/exec
  src/fs
  src/terminal
  src/transport
  src/ipc
  src/svc
  src/remote
  src/watchdog
  src/wdupdate
  cmd/kelto-agent
  cmd/kelto-watchdog
)
# For porting: more package folders to build on Windows before they join the list above.
set(KELTO_WINDOWS_TRY "" CACHE STRING "more package folders to build on Windows, for porting")
list(APPEND KELTO_WINDOWS_PACKAGES ${KELTO_WINDOWS_TRY})
list(REMOVE_DUPLICATES KELTO_WINDOWS_PACKAGES)
