# SPDX-License-Identifier: Apache-2.0
# A Debian package of what cmake/XanInstall.cmake installs, into /usr:
#   cmake --preset deb    # /usr, Debian's CPython: -DCMAKE_INSTALL_PREFIX=/usr -DPython3_ROOT_DIR=/usr
#   cmake --build build-deb && (cd build-deb && cpack -G DEB)  # -> xanpy_<version>_<arch>.deb
#   apt-get install ./build-deb/xanpy_*.deb
# Built against Debian's CPython (libpython3-dev), it depends on that libpython
# package. Built against any other CPython (pyenv's, the default), it can name
# no package for it: it then works only where that CPython sits at the same
# path, and its preinst refuses to install elsewhere.
set(CPACK_PACKAGE_NAME xanpy)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "xanpy")
set(CPACK_PACKAGE_CONTACT "xanpy developers <xanpy@localhost>" CACHE STRING
    "Maintainer of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)

# The Debian package that owns `file`, or "" (not a packaged file, or no dpkg).
function(xan_debian_package_of out_var file)
  set(${out_var} "" PARENT_SCOPE)
  find_program(XAN_DPKG_QUERY dpkg-query)
  if(XAN_DPKG_QUERY)
    execute_process(COMMAND ${XAN_DPKG_QUERY} --search "${file}"
                    OUTPUT_VARIABLE owner RESULT_VARIABLE rc ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0 AND owner MATCHES "^([^:,]+)(:[^:,]+)?: ")
      set(${out_var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

# libpython as the loader opens it (its SONAME file, e.g. libpython3.11.so.1.0).
file(REAL_PATH "${XANPY_PYTHON_LIBRARY}" _xan_python_runtime)
list(GET XANPY_PYTHON_INCLUDE_DIRS 0 _xan_python_include)
xan_debian_package_of(_xan_python_package "${_xan_python_runtime}")
xan_debian_package_of(_xan_python_dev_package "${_xan_python_include}/Python.h")

# Run-time dependencies: the C and C++ runtimes and the libpython package from
# dpkg-shlibdeps, a JVM to load the library. Recommended: what a caller needs to
# build native glue against xanpy.h (CPython's headers, a JDK's jni.h).
find_program(XAN_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(XAN_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(_xan_depends "")
else()
  set(_xan_depends "libc6, libgcc-s1, libstdc++6, ")
  if(_xan_python_package)
    string(APPEND _xan_depends "${_xan_python_package}, ")
  endif()
endif()
string(APPEND _xan_depends "default-jre-headless (>= 2:1.17) | java17-runtime-headless")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_xan_depends}")
set(_xan_recommends "default-jdk-headless (>= 2:1.17) | openjdk-17-jdk-headless")
if(_xan_python_dev_package)
  set(_xan_recommends "${_xan_python_dev_package}, ${_xan_recommends}")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "${_xan_recommends}")

# The summary line, then the description, in lines of at most 80 columns.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Embeds CPython ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR} in a Java process")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "libxanpy.so, which a JVM loads with System.loadLibrary, starts and stops the\n"
    "embedded interpreter, imports modules through a process-wide cache and converts\n"
    "values between Java and Python through JNI. For native callers: the header\n"
    "xanpy.h, a CMake package (find_package(xanpy)) and xanpy.pc.\n\n")
if(_xan_python_package)
  string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Built with Debian's CPython ${Python3_VERSION} (${_xan_python_package}).")
else()
  string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Built with the CPython ${Python3_VERSION} at ${XANPY_PYTHON_LIBDIR},\n"
    "which is no Debian package: that installation must exist at the same path on\n"
    "the machine that installs this package, which refuses to install without it.")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/deb/preinst.in ${PROJECT_BINARY_DIR}/deb/preinst @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/deb/preinst)
endif()
string(JOIN "" CPACK_DEBIAN_PACKAGE_DESCRIPTION ${CPACK_DEBIAN_PACKAGE_DESCRIPTION})
if(_xan_python_package)
  message(STATUS "Debian package: depends on ${_xan_python_package}, ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
else()
  message(STATUS "Debian package: embeds a CPython that is no Debian package (${XANPY_PYTHON_LIBDIR}); "
                 "depends on ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
endif()

include(CPack)
