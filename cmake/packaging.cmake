# SPDX-License-Identifier: MIT
# Installation: headers, library, manual pages, CMake package, pkg-config file;
# Debian packages.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS zorvane EXPORT zorvaneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/zorvane.h include/zorvane_port.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(ZORVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zorvane)
install(EXPORT zorvaneTargets NAMESPACE zorvane:: DESTINATION ${ZORVANE_CMAKE_DIR})
configure_package_config_file(cmake/zorvaneConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/zorvaneConfig.cmake
  INSTALL_DESTINATION ${ZORVANE_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/zorvaneConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zorvaneConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/zorvaneConfigVersion.cmake
        DESTINATION ${ZORVANE_CMAKE_DIR})

# The manual pages of the calls (section 3) and the overview (section 7),
# with the project's version in their headers; the link pages (".so") name a
# page by its place under the manual's root, as man expects.
if(NOT WIN32)
  file(GLOB ZORVANE_MAN_PAGES RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/packaging/man
       CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/man/man[37]/*.[37])
  set(VERSION ${PROJECT_VERSION})
  foreach(page IN LISTS ZORVANE_MAN_PAGES)
    configure_file(packaging/man/${page} ${CMAKE_CURRENT_BINARY_DIR}/man/${page} @ONLY)
  endforeach()
  unset(VERSION)
  install(DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/man/ DESTINATION ${CMAKE_INSTALL_MANDIR})
endif()

# The prefix is found from the .pc file's own place, so the file stays right
# for an install under another prefix (cmake --install --prefix, DESTDIR).
file(RELATIVE_PATH ZORVANE_PC_TO_PREFIX "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
string(REGEX REPLACE "/$" "" ZORVANE_PC_TO_PREFIX "${ZORVANE_PC_TO_PREFIX}")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(ZORVANE_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(ZORVANE_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(ZORVANE_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(ZORVANE_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
set(ZORVANE_PC_CFLAGS "")
if(NOT BUILD_SHARED_LIBS)
  set(ZORVANE_PC_CFLAGS " -DZORVANE_STATIC")
endif()
configure_file(cmake/zorvane.pc.in ${CMAKE_CURRENT_BINARY_DIR}/zorvane.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zorvane.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The Debian packages libzorvane0, libzorvane-dev, zorvane-tools and
# python3-zorvane, made by packaging/build-debs.sh from a build of its own:
# cmake --build <build> --target deb puts them in <build>/debs.
if(NOT WIN32)
  add_custom_target(deb
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/packaging/build-debs.sh ${CMAKE_CURRENT_BINARY_DIR}/debs
    USES_TERMINAL VERBATIM)
endif()

# The consumer test: a tiny host program built against an installed copy,
# once through find_package and once through pkg-config; then the Debian
# packages, checked with lintian and used unpacked.
if(ZORVANE_BUILD_TESTS AND NOT WIN32 AND ZORVANE_SANITIZE STREQUAL "")
  add_test(NAME consumer_install
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/consumer/run-consumer-test.sh
            ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(consumer_install PROPERTIES TIMEOUT 300)
  # Every exported call has a manual page, and the pages format without a
  # warning.
  add_test(NAME man_pages
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/man_pages/check-man-pages.sh ${CMAKE_CURRENT_SOURCE_DIR})
endif()

# The Python binding, where the system's python3 looks for packages, with a
# record of where the library went (python/install.cmake).
if(NOT WIN32)
  include(${CMAKE_CURRENT_SOURCE_DIR}/python/install.cmake)
endif()
