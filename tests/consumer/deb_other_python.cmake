# SPDX-License-Identifier: Apache-2.0
# `cpack -G DEB` with this build's CPython, which is no Debian package
# (pyenv's): the package says so, depends on no libpython package, and its
# preinst accepts this machine (where that CPython is) and refuses one without
# it. (A tree of its own: cpack first builds the tree it packs, which must not
# happen to the one the other tests run from.)
# Also gets -D: CPACK, PYTHON_ROOT, PYTHON_VERSION, PYTHON_LIBRARY.
include(${CMAKE_CURRENT_LIST_DIR}/consumer_steps.cmake)

find_program(dpkg_deb dpkg-deb)
if(NOT dpkg_deb)
  xan_skip("no dpkg-deb: not a Debian system")
endif()
xan_fresh_dir(out deb-other-python)
xan_build_xanpy("with CPython ${PYTHON_VERSION} from ${PYTHON_ROOT}" "${out}"
                -DPython3_ROOT_DIR=${PYTHON_ROOT} -DXANPY_PYTHON_VERSION=${PYTHON_VERSION})
xan_step("cpack -G DEB" WORKING_DIRECTORY "${out}" COMMAND ${CPACK} -G DEB)
file(GLOB package "${out}/xanpy_${VERSION}_*.deb")
xan_step("dpkg-deb --field" OUTPUT_VARIABLE fields
  COMMAND ${dpkg_deb} --field "${package}" Depends Description)
xan_refuse("${fields}" "Depends: [^\n]*libpython" "a libpython package dependency")
xan_expect("${fields}" "Depends: [^\n]*default-jre-headless" "a dependency on a JVM")
xan_expect("${fields}" "which is no Debian package" "the description's warning")

xan_step("dpkg-deb --control" COMMAND ${dpkg_deb} --control "${package}" "${out}/control")
file(REAL_PATH "${PYTHON_LIBRARY}" runtime)
file(READ "${out}/control/preinst" preinst)
xan_regex_escape(runtime_regex "${runtime}")
xan_expect("${preinst}" "\"${runtime_regex}\"" "the preinst's check for ${runtime}")
xan_step("the preinst where the CPython is" COMMAND sh "${out}/control/preinst" install)
string(REPLACE "${runtime}" "${out}/no-such-libpython.so" elsewhere "${preinst}")
file(WRITE "${out}/preinst-elsewhere" "${elsewhere}")
execute_process(COMMAND sh "${out}/preinst-elsewhere" install
                OUTPUT_VARIABLE said ERROR_VARIABLE said RESULT_VARIABLE rc)
message("== the preinst where it is missing (${rc}):\n${said}")
if(rc EQUAL 0)
  message(FATAL_ERROR "the preinst accepted a machine without the CPython")
endif()
xan_expect("${said}" "is missing here" "the preinst's reason")
