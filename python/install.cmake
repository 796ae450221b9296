# SPDX-License-Identifier: MIT
# Installs the Python package where the system's python3 looks for packages,
# with a record of the library's directory, so that the package finds the
# library installed beside it without LD_LIBRARY_PATH.
#
#   prefix /usr                 lib/python3/dist-packages (Debian's own place)
#   other prefixes              lib/python3.X/dist-packages for a Debian-style
#                               python3 (/usr/local/lib/python3.X/dist-packages
#                               is on its path), else lib/python3.X/site-packages
#
# The choice is made at install time, for the prefix then in effect
# (cmake --install --prefix, CPack's /usr); ZORVANE_PYTHON_INSTALL_DIR
# (relative to the prefix, or absolute) overrides it. The record,
# zorvane/_installed.py, names that prefix's library directory; DESTDIR is
# left out of it.
if(EXISTS /usr/bin/python3)
  set(_zorvane_install_python /usr/bin/python3)
else()
  find_program(_zorvane_install_python NAMES python3)
endif()
set(_zorvane_python_other_dir lib/python3/dist-packages)
if(_zorvane_install_python)
  execute_process(
    COMMAND ${_zorvane_install_python} -c
      "import sys; kind = 'dist-packages' if any(p.endswith('dist-packages') for p in sys.path) else 'site-packages'; print(f'lib/python{sys.version_info[0]}.{sys.version_info[1]}/{kind}')"
    OUTPUT_VARIABLE _zorvane_python_found OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _zorvane_python_result)
  if(_zorvane_python_result EQUAL 0 AND _zorvane_python_found)
    set(_zorvane_python_other_dir ${_zorvane_python_found})
  endif()
endif()
set(ZORVANE_PYTHON_INSTALL_DIR "" CACHE STRING
    "Where cmake --install puts the Python package (relative to the prefix or absolute); empty: chosen for the prefix")

install(CODE "
  set(_zorvane_pkg \"${ZORVANE_PYTHON_INSTALL_DIR}\")
  if(_zorvane_pkg STREQUAL \"\")
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(_zorvane_pkg lib/python3/dist-packages)
    else()
      set(_zorvane_pkg \"${_zorvane_python_other_dir}\")
    endif()
  endif()
  if(NOT IS_ABSOLUTE \"\${_zorvane_pkg}\")
    set(_zorvane_pkg \"\${CMAKE_INSTALL_PREFIX}/\${_zorvane_pkg}\")
  endif()
  set(_zorvane_lib \"${CMAKE_INSTALL_LIBDIR}\")
  if(NOT IS_ABSOLUTE \"\${_zorvane_lib}\")
    set(_zorvane_lib \"\${CMAKE_INSTALL_PREFIX}/\${_zorvane_lib}\")
  endif()
  file(GLOB _zorvane_sources \"${CMAKE_CURRENT_LIST_DIR}/zorvane/*.py\")
  list(FILTER _zorvane_sources EXCLUDE REGEX \"/_installed[.]py$\")
  file(INSTALL DESTINATION \"\${_zorvane_pkg}/zorvane\" TYPE FILE FILES \${_zorvane_sources})
  file(GLOB _zorvane_tools \"${CMAKE_CURRENT_LIST_DIR}/zorvane/tools/*.py\")
  file(INSTALL DESTINATION \"\${_zorvane_pkg}/zorvane/tools\" TYPE FILE FILES \${_zorvane_tools})
  # Named for the install, so that installs running at once do not mix.
  string(MD5 _zorvane_key \"\$ENV{DESTDIR}|\${_zorvane_pkg}|\${_zorvane_lib}\")
  set(_zorvane_record \"${CMAKE_CURRENT_BINARY_DIR}/zorvane_installed/\${_zorvane_key}/_installed.py\")
  # Python string literals: a backslash or quote in a path is escaped.
  foreach(_zorvane_v IN ITEMS CMAKE_INSTALL_PREFIX _zorvane_lib)
    string(REPLACE \"\\\\\" \"\\\\\\\\\" _zorvane_q_\${_zorvane_v} \"\${\${_zorvane_v}}\")
    string(REPLACE \"'\" \"\\\\'\" _zorvane_q_\${_zorvane_v} \"\${_zorvane_q_\${_zorvane_v}}\")
  endforeach()
  file(WRITE \"\${_zorvane_record}\"
    \"# Written by cmake --install: where the library was installed.\\nPREFIX = '\${_zorvane_q_CMAKE_INSTALL_PREFIX}'\\nLIBRARY_DIRS = ('\${_zorvane_q__zorvane_lib}',)\\n\")
  file(INSTALL DESTINATION \"\${_zorvane_pkg}/zorvane\" TYPE FILE FILES \"\${_zorvane_record}\")
")
