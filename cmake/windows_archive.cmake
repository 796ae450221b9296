# SPDX-License-Identifier: MIT
# The Windows archive, zorvane-VERSION-win32.zip: the DLL, the tool, the
# headers, import libraries for MinGW and MSVC, the C and C# examples and a
# README for Windows users, under one top folder.
#   cmake --build build/windows --target win32_zip
# The examples are taken by pattern when the archive is made, so a file added
# to examples/ needs no new configure. The archive is reproducible: fixed time
# stamps, modes and order (packaging/windows/make_zip.py).

find_package(Python3 COMPONENTS Interpreter REQUIRED)
# llvm-dlltool writes the short import members that MSVC's own lib.exe
# writes, which a linker checking for safe exception handlers (/SAFESEH, on
# by default for x86) accepts; GNU dlltool's members lack that mark, so it is
# only the fallback.
find_program(ZORVANE_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14)
if(ZORVANE_DLLTOOL)
  set(ZORVANE_DLLTOOL_MACHINE -m i386)
else()
  find_program(ZORVANE_DLLTOOL NAMES ${CMAKE_DLLTOOL} ${ZORVANE_MINGW_TRIPLET}-dlltool dlltool REQUIRED)
  set(ZORVANE_DLLTOOL_MACHINE)
endif()

set(ZORVANE_ARCHIVE_TOP zorvane-${PROJECT_VERSION}-win32)
set(ZORVANE_ARCHIVE ${CMAKE_BINARY_DIR}/${ZORVANE_ARCHIVE_TOP}.zip)

# MSVC's import library, made from the export definitions: x86 MSVC looks
# for _NAME and __imp__NAME, which dlltool makes from the plain names. It
# runs in the build folder with a bare output name, since GNU dlltool names
# the archive's members after the output path.
set(ZORVANE_MSVC_IMPORT_LIBRARY ${CMAKE_BINARY_DIR}/zorvane.lib)
add_custom_command(OUTPUT ${ZORVANE_MSVC_IMPORT_LIBRARY}
  COMMAND ${ZORVANE_DLLTOOL} ${ZORVANE_DLLTOOL_MACHINE}
          -d ${PROJECT_SOURCE_DIR}/src/zorvane.def -D zorvane.dll -l zorvane.lib
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  DEPENDS ${PROJECT_SOURCE_DIR}/src/zorvane.def
  COMMENT "MSVC import library zorvane.lib"
  VERBATIM)

add_custom_target(win32_zip
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/packaging/windows/make_zip.py
          ${ZORVANE_ARCHIVE} ${ZORVANE_ARCHIVE_TOP}
          --file ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt README.txt
          --file ${PROJECT_SOURCE_DIR}/LICENSE LICENSE.txt
          --file $<TARGET_FILE:zorvane> zorvane.dll
          --file $<TARGET_FILE:zorvane_cli> zorvane.exe
          --file ${PROJECT_SOURCE_DIR}/include/zorvane.h include/zorvane.h
          --file ${PROJECT_SOURCE_DIR}/include/zorvane_port.h include/zorvane_port.h
          --file ${PROJECT_SOURCE_DIR}/src/zorvane.def lib/zorvane.def
          --file $<TARGET_LINKER_FILE:zorvane> lib/libzorvane.dll.a
          --file ${ZORVANE_MSVC_IMPORT_LIBRARY} lib/zorvane.lib
          --glob ${PROJECT_SOURCE_DIR}/examples *.c examples/c
          --glob ${PROJECT_SOURCE_DIR}/examples/csharp "*.cs|*.config" examples/csharp
  DEPENDS ${ZORVANE_MSVC_IMPORT_LIBRARY}
  BYPRODUCTS ${ZORVANE_ARCHIVE}
  COMMENT "Windows archive ${ZORVANE_ARCHIVE_TOP}.zip"
  VERBATIM)
add_dependencies(win32_zip zorvane zorvane_cli)
