# Cross-builds for 64-bit Windows with Debian's mingw-w64, posix-threads variant (std::thread, std::mutex
# and std::condition_variable sit on winpthreads there; the win32 variant lacks them in GCC 12).
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DKELTO_WINDOWS_DEPS=<prefix printed by scripts/windows-deps>
# Programs link the GCC runtime, the C++ library and winpthreads statically, so an .exe needs no DLL
# beside it. Test programs run under Wine, in a Wine prefix inside the build folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KELTO_MINGW_TRIPLE x86_64-w64-mingw32)
# The -posix names, not the plain ones: those follow update-alternatives, which may point at win32.
find_program(CMAKE_C_COMPILER ${KELTO_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER ${KELTO_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER ${KELTO_MINGW_TRIPLE}-windres REQUIRED)
find_program(CMAKE_AR ${KELTO_MINGW_TRIPLE}-gcc-ar-posix REQUIRED)
find_program(CMAKE_RANLIB ${KELTO_MINGW_TRIPLE}-gcc-ranlib-posix REQUIRED)

# Libraries, headers and package files come only from the mingw-w64 tree and the cross-built
# dependencies: the host's /usr/lib holds Linux archives of the same names (libssl.a, libcurl.a).
# KELTO_WINDOWS_DEPS reaches try_compile projects through CMAKE_TRY_COMPILE_PLATFORM_VARIABLES.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELTO_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${KELTO_MINGW_TRIPLE})
if(KELTO_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${KELTO_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -static: every library that has an archive is linked from it (libgcc, libstdc++, winpthread);
# system DLLs are reached through their import libraries as always.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Test discovery (at build time) and CTest run each .exe through Wine. The prefix lives in the build
# folder, so nothing is written to the home directory; WINEDEBUG=-all keeps Wine's own chatter out of
# the tests' output; mscoree and mshtml are switched off so that creating the prefix never offers to
# install Mono or Gecko.
find_program(KELTO_WINE wine)
if(KELTO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      env WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
      ${KELTO_WINE})
endif()
