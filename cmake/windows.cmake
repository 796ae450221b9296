# SPDX-License-Identifier: MIT
# Windows-only parts of the build: the DLL's export table, its runtime
# linkage, its name, and the Windows host tests.

# zorvane.dll exports the library's calls under their plain names and nothing
# else (src/zorvane.def); with MinGW the import library is libzorvane.dll.a,
# with MSVC zorvane.lib.
set_target_properties(zorvane PROPERTIES PREFIX "")
if(BUILD_SHARED_LIBS)
  target_sources(zorvane PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/src/zorvane.def
    ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/win32/dll_main.cpp)
endif()

# Network ports (rfc2217://, socket://) over Winsock, the probe of their
# servers when one did not open, and the process's claims on its devices.
target_sources(zorvane_objects PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/win32/network_port.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/win32/name_lookup.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/win32/network_probe_socket.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/win32/device_claims.cpp)

# MessageBoxA; Winsock.
target_link_libraries(zorvane PRIVATE user32 ws2_32)
target_link_libraries(zorvane_internal PUBLIC user32 ws2_32)

# With MinGW, the DLL carries its C and C++ runtime (and the POSIX threads
# runtime under std::mutex), so it needs no MinGW DLL beside it: only the
# system's own. MSVC links its runtime as configured by the project.
if(MINGW)
  set(ZORVANE_MINGW_STATIC_RUNTIME -static-libgcc -static-libstdc++ -static)
  target_link_options(zorvane PRIVATE ${ZORVANE_MINGW_STATIC_RUNTIME})
endif()

# The Windows host tests take the place of the Linux suite, which needs
# pseudo-terminals; scripts/test-windows.sh runs them under Wine. They test
# the DLL, so only a DLL build has them.
if(ZORVANE_BUILD_TESTS AND BUILD_SHARED_LIBS)
  add_subdirectory(tests/windows)
endif()

# The archive for Windows users (target win32_zip): it ships the tool, so
# needs it built.
if(MINGW AND BUILD_SHARED_LIBS AND ZORVANE_BUILD_TOOLS)
  include(${CMAKE_CURRENT_LIST_DIR}/windows_archive.cmake)
endif()
