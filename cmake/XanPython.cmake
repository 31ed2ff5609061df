# SPDX-License-Identifier: Apache-2.0
# Finds the CPython that the library embeds, with its shared library.
#   -DXANPY_PYTHON_VERSION=3.X           pyenv's newest 3.X (3.7 to 3.13)
#   -DPython3_ROOT_DIR=/path/to/prefix   that installation (any of 3.7 to 3.13,
#                                        or exactly 3.X when the version is given too)
# Neither: pyenv's newest 3.7, else the system's libpython3-dev (3.11 on Debian 12).
set(XANPY_PYTHON_VERSION "" CACHE STRING
    "CPython minor version to embed, 3.7 to 3.13 (empty: 3.7, else the system's libpython3-dev)")

set(_xan_wanted "${XANPY_PYTHON_VERSION}")
if(NOT _xan_wanted)
  set(_xan_wanted "3.7")
endif()
if(NOT _xan_wanted MATCHES "^3\\.([7-9]|1[0-3])$")
  message(FATAL_ERROR "XANPY_PYTHON_VERSION is '${XANPY_PYTHON_VERSION}': give one of 3.7 to 3.13.")
endif()

# $(pyenv root)/versions/<version>.N with a shared libpython, newest N; "" if none.
function(xan_find_pyenv_python version out_var)
  set(${out_var} "" PARENT_SCOPE)
  set(pyenv_root "$ENV{PYENV_ROOT}")
  if(NOT pyenv_root)
    execute_process(COMMAND pyenv root OUTPUT_VARIABLE pyenv_root
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT pyenv_root AND EXISTS "$ENV{HOME}/.pyenv")
    set(pyenv_root "$ENV{HOME}/.pyenv")
  endif()
  file(GLOB candidates LIST_DIRECTORIES true "${pyenv_root}/versions/${version}.*")
  set(best_version "0")
  foreach(dir IN LISTS candidates)
    get_filename_component(name "${dir}" NAME)
    file(GLOB shared "${dir}/lib/libpython${version}*.so")
    if(pyenv_root AND name MATCHES "^${version}\\.[0-9]+$" AND name VERSION_GREATER best_version
       AND EXISTS "${dir}/include" AND shared)
      set(best_version "${name}")
      set(${out_var} "${dir}" PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

# The minor version of the system's embeddable CPython (Debian's
# libpython3-dev installs python3-embed.pc), or "" if there is none.
function(xan_find_system_python out_var)
  set(${out_var} "" PARENT_SCOPE)
  file(GLOB configs "/usr/lib/pkgconfig/python3-embed.pc" "/usr/lib/*/pkgconfig/python3-embed.pc")
  foreach(pc IN LISTS configs)
    file(STRINGS "${pc}" version_line REGEX "^Version: *3\\.[0-9]+")
    if(version_line MATCHES "(3\\.[0-9]+)")
      set(${out_var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# A root this file picked in an earlier run is picked again when the version
# option has changed since; a root the user gave is kept.
if(Python3_ROOT_DIR AND "${Python3_ROOT_DIR}" STREQUAL "${XANPY_PICKED_ROOT}"
   AND NOT "${XANPY_PYTHON_VERSION}" STREQUAL "${XANPY_PICKED_FOR}")
  unset(Python3_ROOT_DIR CACHE)
  unset(Python3_ROOT_DIR)
endif()

if(NOT Python3_ROOT_DIR)
  xan_find_pyenv_python("${_xan_wanted}" _xan_root)
  set(_xan_version "${_xan_wanted}")
  if(NOT _xan_root AND NOT XANPY_PYTHON_VERSION)
    xan_find_system_python(_xan_version)
    if(_xan_version)
      set(_xan_root "/usr")
      message(STATUS "No pyenv CPython 3.7 with a shared library: falling back to the system's "
                     "CPython ${_xan_version} (libpython3-dev). Choose another with "
                     "-DXANPY_PYTHON_VERSION=3.X or -DPython3_ROOT_DIR=/path/to/prefix.")
    endif()
  endif()
  if(NOT _xan_root)
    set(_xan_where "in pyenv")
    if(NOT XANPY_PYTHON_VERSION)
      set(_xan_where "in pyenv, nor a system libpython3-dev (apt-get install libpython3-dev)")
    endif()
    message(FATAL_ERROR
      "No CPython ${_xan_wanted} with a shared library was found ${_xan_where}.\n"
      "Install one (PYTHON_CONFIGURE_OPTS=--enable-shared pyenv install ${_xan_wanted}) "
      "or point the build at an installation: cmake -DPython3_ROOT_DIR=/path/to/prefix ...")
  endif()
  set(Python3_ROOT_DIR "${_xan_root}" CACHE PATH "CPython installation to embed" FORCE)
  set(XANPY_PICKED_ROOT "${_xan_root}" CACHE INTERNAL "")
  set(XANPY_PICKED_FOR "${XANPY_PYTHON_VERSION}" CACHE INTERNAL "")
  set(XANPY_PICKED_VERSION "${_xan_version}" CACHE INTERNAL "")
endif()

# The versions acceptable at the root: the one picked, the one asked for, or
# (a root given alone) any of 3.7 to 3.13.
if("${Python3_ROOT_DIR}" STREQUAL "${XANPY_PICKED_ROOT}")
  set(_xan_accept "${XANPY_PICKED_VERSION}" EXACT)
elseif(XANPY_PYTHON_VERSION)
  set(_xan_accept "${XANPY_PYTHON_VERSION}" EXACT)
else()
  set(_xan_accept "3.7...<3.14")
endif()
list(GET _xan_accept 0 _xan_accept_text)
string(REPLACE "...<3.14" " to 3.13" _xan_accept_text "${_xan_accept_text}")
set(Python3_FIND_STRATEGY LOCATION)
set(Python3_FIND_VIRTUALENV STANDARD)
find_package(Python3 ${_xan_accept} COMPONENTS Development.Embed OPTIONAL_COMPONENTS Interpreter)
if(NOT Python3_FOUND OR NOT Python3_LIBRARIES MATCHES "\\.so")
  message(FATAL_ERROR
    "No CPython ${_xan_accept_text} with a shared library at '${Python3_ROOT_DIR}'.\n"
    "Point the build at one built with --enable-shared: cmake -DPython3_ROOT_DIR=/path/to/prefix ...")
endif()
list(GET Python3_LIBRARIES 0 _pylib)
# FindPython searches beyond the root when the root has no match; only the root counts.
file(REAL_PATH "${Python3_ROOT_DIR}" _xan_root_real)
file(REAL_PATH "${_pylib}" _xan_lib_real)
list(GET Python3_INCLUDE_DIRS 0 _xan_include)
file(REAL_PATH "${_xan_include}" _xan_include_real)
string(FIND "${_xan_lib_real}" "${_xan_root_real}/" _xan_lib_at)
string(FIND "${_xan_include_real}" "${_xan_root_real}/" _xan_include_at)
if(NOT _xan_lib_at EQUAL 0 OR NOT _xan_include_at EQUAL 0)
  message(FATAL_ERROR
    "No CPython ${_xan_accept_text} with a shared library at '${Python3_ROOT_DIR}' "
    "(found one at '${_pylib}' instead).\n"
    "Point the build at the installation to embed: cmake -DPython3_ROOT_DIR=/path/to/prefix ...")
endif()
get_filename_component(XANPY_PYTHON_LIBDIR "${_pylib}" DIRECTORY)
message(STATUS "Embedding CPython ${Python3_VERSION}: ${_pylib}")
# The same as plain paths, for the installed CMake and pkg-config packages.
set(XANPY_PYTHON_LIBRARY "${_pylib}")
set(XANPY_PYTHON_INCLUDE_DIRS "")
foreach(_xan_dir IN LISTS Python3_INCLUDE_DIRS)
  string(REGEX REPLACE "(.)/+$" "\\1" _xan_dir "${_xan_dir}")
  list(APPEND XANPY_PYTHON_INCLUDE_DIRS "${_xan_dir}")
endforeach()

# The python binary of that installation (for the tests' virtual environment
# and for comparing with a plain python); "" when it has none.
set(XANPY_PYTHON_BINARY "${_xan_root_real}/bin/python${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}")
if(NOT EXISTS "${XANPY_PYTHON_BINARY}")
  set(XANPY_PYTHON_BINARY "")
endif()
set(XANPY_PYTHON_BINARY "${XANPY_PYTHON_BINARY}" CACHE INTERNAL "python binary of the embedded CPython")
