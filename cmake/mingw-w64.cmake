# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads); tests run under wine.
# The libraries Debian does not package for mingw come from scripts/bootstrap-windows:
#   cmake -S <src> -B build/windows -G Ninja --toolchain cmake/mingw-w64.cmake
# OVELIS_WINDEPS (cache variable or environment) names that folder; default ~/.cache/ovelis-windows.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_ov_triple x86_64-w64-mingw32)
get_filename_component(_ov_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
# The -posix variants: the win32 thread model has no std::thread / std::mutex in GCC 12.
set(CMAKE_C_COMPILER ${_ov_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_ov_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_ov_triple}-windres)
set(CMAKE_AR ${_ov_triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_ov_triple}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT OVELIS_WINDEPS)
  if(DEFINED ENV{OVELIS_WINDEPS} AND NOT "$ENV{OVELIS_WINDEPS}" STREQUAL "")
    set(OVELIS_WINDEPS "$ENV{OVELIS_WINDEPS}")
  else()
    set(OVELIS_WINDEPS "$ENV{HOME}/.cache/ovelis-windows")
  endif()
endif()
set(OVELIS_WINDEPS "${OVELIS_WINDEPS}" CACHE PATH "Windows libraries made by scripts/bootstrap-windows")
# try_compile projects re-read this file without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OVELIS_WINDEPS)

set(CMAKE_FIND_ROOT_PATH "${OVELIS_WINDEPS}/prefix" /usr/${_ov_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_PREFIX_PATH "${OVELIS_WINDEPS}/prefix")

# pkg-config must see only Windows .pc files; the host's would hand out -I/usr/include.
set(ENV{PKG_CONFIG_LIBDIR} "${OVELIS_WINDEPS}/prefix/lib/pkgconfig:/usr/${_ov_triple}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Header-only Boost and nlohmann come from the host through symlinks, never -I/usr/include,
# whose glibc headers would shadow mingw's.
# -mbig-obj: a debug Asio/Beast unit has more sections than plain COFF allows (32767).
set(_ov_flags "-D_WIN32_WINNT=0x0A00 -Wa,-mbig-obj -isystem ${OVELIS_WINDEPS}/sysinclude")
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -Wa,-mbig-obj")
set(CMAKE_CXX_FLAGS_INIT "${_ov_flags}")

# Fully static: libgcc, libstdc++ and winpthread inside the .exe, so wine needs no DLL path.
set(_ov_link "")
# GNU ld for PE needs about a minute for a debug test program with Asio and Beast; lld a second.
set(OVELIS_MINGW_LINKER lld CACHE STRING "Linker for the Windows build: lld or bfd (GNU ld)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OVELIS_MINGW_LINKER)
if(OVELIS_MINGW_LINKER STREQUAL "lld")
  set(_ov_link "-wrapper ${_ov_root}/scripts/mingw-ld-lld -fno-use-linker-plugin")
elseif(NOT OVELIS_MINGW_LINKER STREQUAL "bfd")
  message(FATAL_ERROR "OVELIS_MINGW_LINKER must be lld or bfd, not '${OVELIS_MINGW_LINKER}'")
endif()
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static ${_ov_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ ${_ov_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ ${_ov_link}")
set(CMAKE_USER_MAKE_RULES_OVERRIDE "${CMAKE_CURRENT_LIST_DIR}/mingw-w64-rules.cmake")
# Asio needs Winsock and AcceptEx (mswsock); BCrypt serves the Windows hashing and random code.
# Only what a program uses is imported.
set(CMAKE_CXX_STANDARD_LIBRARIES "-lws2_32 -lmswsock -lbcrypt" CACHE STRING "")

set(CMAKE_CROSSCOMPILING_EMULATOR "${_ov_root}/scripts/wine-run" CACHE FILEPATH "")
