# SPDX-License-Identifier: Apache-2.0
# project/ against the installed Debian package alone: found by find_package
# and pkg-config without any path given, libxanpy found by the JVM's own
# library path (System.loadLibrary("xanpy") with no -Djava.library.path). And
# the installed library's SONAME, symlinks and (empty) RUNPATH.
# Run by deb.cmake between install and removal; also gets -D: LIBDIR.
include(${CMAKE_CURRENT_LIST_DIR}/consumer_steps.cmake)

# Debian's libpython is in the loader's own directories: no RUNPATH at all.
xan_check_installed_library("/usr/${LIBDIR}" "" "/usr/${LIBDIR}" "${WORK}" "${XANPY_SOURCE}")

xan_build_consumer(out deb-consumer)
xan_regex_escape(package_dir "/usr/${LIBDIR}/cmake/xanpy")
xan_expect("${out}" "xanpy ${VERSION} from ${package_dir}\n" "the installed package")
set(dir "${WORK}/deb-consumer")
set(api_classpath "")
if(EXISTS "/usr/share/java/xanpy.jar")
  set(api_classpath "${dir}/consumer-api.jar:/usr/share/java/xanpy.jar")
endif()
xan_run_consumers("${dir}" "${dir}/consumer.jar" "" "${api_classpath}")
xan_pkg_config_consumer(deb-pkg-config "" "" "")
