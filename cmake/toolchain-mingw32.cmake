# SPDX-License-Identifier: MIT
# Cross-builds the 32-bit Windows DLL on Linux with MinGW-w64 (Debian:
# g++-mingw-w64-i686).
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw32.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(ZORVANE_MINGW_TRIPLET i686-w64-mingw32)

# The library uses std::mutex and std::atomic across threads. GCC before 13
# provides std::mutex under MinGW only with the POSIX threads model, so the
# "-posix" compiler variant is preferred where the system ships both.
find_program(ZORVANE_MINGW_CXX NAMES ${ZORVANE_MINGW_TRIPLET}-g++-posix ${ZORVANE_MINGW_TRIPLET}-g++
             REQUIRED)
find_program(ZORVANE_MINGW_CC NAMES ${ZORVANE_MINGW_TRIPLET}-gcc-posix ${ZORVANE_MINGW_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZORVANE_MINGW_CXX})
if(ZORVANE_MINGW_CC)
  set(CMAKE_C_COMPILER ${ZORVANE_MINGW_CC})
endif()
set(CMAKE_RC_COMPILER ${ZORVANE_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZORVANE_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

