# SPDX-License-Identifier: Apache-2.0
# The Debian package, built the way the install guide says: xanpy configured for /usr
# against Debian's CPython (libpython3-dev), `cpack -G DEB`. Its contents and
# dependencies are checked; then, run as root, it is installed with
# `apt-get install ./xanpy_*.deb`, project/ is built and run against the
# installed files alone (deb_installed.cmake), and the package is removed.
# The install step runs only when nothing would be fetched (its dependencies
# are installed: no network, no apt-get update), no xanpy package is installed
# and none of its files exists; one such test at a time on the machine (a lock
# file), whatever build tree it comes from. Also gets -D: CPACK.
include(${CMAKE_CURRENT_LIST_DIR}/consumer_steps.cmake)

file(GLOB embed_pc "/usr/lib/pkgconfig/python3-embed.pc" "/usr/lib/*/pkgconfig/python3-embed.pc")
if(NOT embed_pc)
  xan_skip("Debian's libpython3-dev is not installed (apt-get install libpython3-dev)")
endif()
find_program(dpkg_deb dpkg-deb)
find_program(dpkg_query dpkg-query)
find_program(apt_get apt-get)
if(NOT dpkg_deb OR NOT dpkg_query OR NOT apt_get)
  xan_skip("no dpkg-deb, dpkg-query or apt-get: not a Debian system")
endif()

xan_fresh_dir(build deb-build)
xan_build_xanpy("for /usr with Debian's CPython" "${build}"
                -DCMAKE_INSTALL_PREFIX=/usr -DPython3_ROOT_DIR=/usr)
xan_step("cpack -G DEB" WORKING_DIRECTORY "${build}" COMMAND ${CPACK} -G DEB)
file(GLOB package "${build}/xanpy_${VERSION}_*.deb")
list(LENGTH package count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one xanpy_${VERSION}_<arch>.deb in ${build}, found '${package}'")
endif()

# What is in it: the library with its links, the headers, the CMake and
# pkg-config packages, the jar when the build has the Java API.
file(STRINGS "${build}/CMakeCache.txt" libdir REGEX "^CMAKE_INSTALL_LIBDIR:")
string(REGEX REPLACE "^[^=]*=" "" libdir "${libdir}")
string(REGEX MATCH "^[0-9]+" major "${VERSION}")
xan_step("dpkg-deb --contents" OUTPUT_VARIABLE contents COMMAND ${dpkg_deb} --contents "${package}")
set(expected
  "./usr/${libdir}/libxanpy.so.${VERSION}"
  "./usr/${libdir}/libxanpy.so.${major} -> libxanpy.so.${VERSION}"
  "./usr/${libdir}/libxanpy.so -> libxanpy.so.${major}"
  "./usr/include/xanpy.h"
  "./usr/include/xanpy_version.h"
  "./usr/${libdir}/cmake/xanpy/xanpyConfig.cmake"
  "./usr/${libdir}/cmake/xanpy/xanpyConfigVersion.cmake"
  "./usr/${libdir}/cmake/xanpy/xanpyTargets.cmake"
  "./usr/${libdir}/pkgconfig/xanpy.pc"
  "./usr/share/doc/xanpy/copyright")
if(EXISTS "${XANPY_SOURCE}/java/CMakeLists.txt")
  list(APPEND expected
    "./usr/share/java/xanpy-${VERSION}.jar"
    "./usr/share/java/xanpy.jar -> xanpy-${VERSION}.jar"
    "./usr/share/java/xanpy-${VERSION}-javadoc.jar")
endif()
foreach(entry IN LISTS expected)
  xan_regex_escape(entry_regex "${entry}")
  xan_expect("${contents}" " ${entry_regex}\n" "${entry} in the package")
endforeach()

# The licence, in Debian's machine-readable copyright format.
xan_step("dpkg-deb --fsys-tarfile" OUTPUT_VARIABLE copyright
  COMMAND sh -c "${dpkg_deb} --fsys-tarfile '${package}' | tar -xO ./usr/share/doc/xanpy/copyright")
xan_expect("${copyright}" "^Format: https://www\\.debian\\.org/doc/packaging-manuals/copyright-format/1\\.0/\n"
           "a machine-readable copyright file")
xan_expect("${copyright}" "\nLicense: Apache-2\\.0\n" "the Apache-2.0 licence in the copyright file")

xan_step("dpkg-deb --field" OUTPUT_VARIABLE fields
  COMMAND ${dpkg_deb} --field "${package}" Package Version Depends Recommends)
xan_expect("${fields}" "Version: ${VERSION}\n" "the version")
xan_expect("${fields}" "Depends: [^\n]*libpython3\\.[0-9]+ " "a dependency on Debian's libpython")
xan_expect("${fields}" "Depends: [^\n]*default-jre-headless" "a dependency on a JVM")
xan_expect("${fields}" "Recommends: [^\n]*libpython3\\.[0-9]+-dev" "CPython's headers recommended")

# ---- Installed on this machine, where that is allowed and safe.
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT uid STREQUAL "0")
  message("== not root: the package is built and checked, not installed")
  return()
endif()
file(LOCK "/tmp/xanpy-deb-test.lock" GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE locked)
if(NOT locked EQUAL 0)
  message(FATAL_ERROR "no lock on /tmp/xanpy-deb-test.lock: ${locked}")
endif()

execute_process(COMMAND ${dpkg_query} --show "--showformat=\${Status}" xanpy
                OUTPUT_VARIABLE status ERROR_QUIET)
if(status MATCHES "installed|unpacked|half")
  xan_skip("a xanpy package is installed on this machine ('${status}'): leaving it alone "
           "(apt-get remove xanpy to let this test install its own)")
endif()
string(REGEX MATCHALL " \\./[^\n]*" entries "${contents}")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^ \\.| -> .*$" "" path "${entry}")
  if(NOT path MATCHES "/$" AND (EXISTS "${path}" OR IS_SYMLINK "${path}"))
    xan_skip("${path} exists already: installing the package would replace it")
  endif()
endforeach()

xan_step("apt-get --simulate install" OUTPUT_VARIABLE plan
  ENV DEBIAN_FRONTEND=noninteractive
  COMMAND ${apt_get} --simulate --no-install-recommends install "${package}")
string(REGEX MATCHALL "\nInst [^ \n]+" installs "${plan}")
list(FILTER installs EXCLUDE REGEX "^\nInst xanpy$")
if(installs)
  string(REPLACE "\nInst " " " installs "${installs}")
  xan_skip("its dependencies would be downloaded (${installs}); this test fetches nothing")
endif()

set(apt_options -y --no-install-recommends -o DPkg::Lock::Timeout=300)
xan_step("apt-get install ${package}" ENV DEBIAN_FRONTEND=noninteractive
  COMMAND ${apt_get} ${apt_options} install "${package}")
# The consumer runs in a process of its own, so that the package is removed
# whatever it does.
set(arguments)
foreach(name IN ITEMS XANPY_SOURCE CONSUMER_SOURCE WORK VERSION CXX GENERATOR JAVA_HOME JAVA JAVAC
                      JNI_MISUSE)
  list(APPEND arguments "-D${name}=${${name}}")
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} ${arguments} -DLIBDIR=${libdir}
                        -P "${CMAKE_CURRENT_LIST_DIR}/deb_installed.cmake"
                RESULT_VARIABLE consumer_rc)
xan_step("apt-get remove xanpy" ENV DEBIAN_FRONTEND=noninteractive
  COMMAND ${apt_get} ${apt_options} remove --purge xanpy)
if(EXISTS "/usr/include/xanpy.h" OR EXISTS "/usr/${libdir}/libxanpy.so.${VERSION}")
  message(FATAL_ERROR "files of the package are left after apt-get remove")
endif()
if(NOT consumer_rc EQUAL 0)
  message(FATAL_ERROR "the consumer failed against the installed package (${consumer_rc})")
endif()
