# SPDX-License-Identifier: Apache-2.0
# Where the installed libxanpy finds the libpython it was built with: its
# RUNPATH, XANPY_INSTALL_RPATH.
# Default: that CPython's lib directory, absolute; none when that is a
# directory the loader searches anyway (Debian's libpython3-dev).
# XANPY_RELOCATABLE_RPATH: the same directory relative to the installed library
# ($ORIGIN/...), for an install tree that carries its own Python, at the place
# it has relative to the install prefix when configuring, e.g.
#   -DPython3_ROOT_DIR=/opt/app/python -DCMAKE_INSTALL_PREFIX=/opt/app
#   -> $ORIGIN/../python/lib, and /opt/app may then move as a whole.
# Also sets XANPY_PYTHON_IN_SYSTEM_DIR.
file(REAL_PATH "${XANPY_PYTHON_LIBDIR}" _xan_python_libdir)
set(XANPY_PYTHON_IN_SYSTEM_DIR FALSE)
foreach(_xan_dir IN LISTS CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES)
  file(REAL_PATH "${_xan_dir}" _xan_dir)
  if(_xan_dir STREQUAL _xan_python_libdir)
    set(XANPY_PYTHON_IN_SYSTEM_DIR TRUE)
  endif()
endforeach()

if(XANPY_RELOCATABLE_RPATH)
  file(RELATIVE_PATH _xan_relative "${CMAKE_INSTALL_FULL_LIBDIR}" "${XANPY_PYTHON_LIBDIR}")
  set(XANPY_INSTALL_RPATH "$ORIGIN")
  if(_xan_relative)
    string(APPEND XANPY_INSTALL_RPATH "/${_xan_relative}")
  endif()
elseif(XANPY_PYTHON_IN_SYSTEM_DIR)
  set(XANPY_INSTALL_RPATH "")
else()
  set(XANPY_INSTALL_RPATH "${XANPY_PYTHON_LIBDIR}")
endif()
message(STATUS "Installed libxanpy finds libpython through RUNPATH '${XANPY_INSTALL_RPATH}'")
