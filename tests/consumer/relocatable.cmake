# SPDX-License-Identifier: Apache-2.0
# XANPY_RELOCATABLE_RPATH: an install tree that carries its own Python
# (<tree>/python, a copy of the build's CPython's library and headers; its
# standard library stays where it is) keeps
# working when the whole tree moves. xanpy is built for <stage>/app, installed
# there, the tree is moved to <moved>/app, and then the installed library
# finds the moved libpython ($ORIGIN/../python/lib), and project/ finds the
# moved package, builds against the moved headers and runs.
# Also gets -D: PYTHON_ROOT, PYTHON_LIBRARY, PYTHON_VERSION (3.X) of the build's CPython.
include(${CMAKE_CURRENT_LIST_DIR}/consumer_steps.cmake)

file(REAL_PATH "${PYTHON_ROOT}" root)
file(REAL_PATH "${PYTHON_LIBRARY}" runtime)  # the file the loader opens
get_filename_component(runtime_name "${runtime}" NAME)
get_filename_component(link_name "${PYTHON_LIBRARY}" NAME)
if(NOT EXISTS "${root}/lib/${link_name}" OR NOT EXISTS "${root}/include")
  xan_skip("the build's CPython (${root}) is not laid out as <root>/lib and <root>/include")
endif()

xan_fresh_dir(stage relocatable-stage)
set(python "${stage}/app/python")
file(COPY "${root}/include" DESTINATION "${python}")
file(COPY "${runtime}" DESTINATION "${python}/lib")
if(NOT link_name STREQUAL runtime_name)
  file(CREATE_LINK "${runtime_name}" "${python}/lib/${link_name}" SYMBOLIC)
endif()

xan_build_xanpy("for ${stage}/app with XANPY_RELOCATABLE_RPATH" "${stage}/build"
                -DPython3_ROOT_DIR=${python} -DXANPY_PYTHON_VERSION=${PYTHON_VERSION}
                -DCMAKE_INSTALL_PREFIX=${stage}/app -DXANPY_RELOCATABLE_RPATH=ON
                # The copy has no interpreter: keep FindPython from taking the one on PATH.
                -DPython3_EXECUTABLE=${python}/bin/none)
xan_step("install it" COMMAND ${CMAKE_COMMAND} --install "${stage}/build")

xan_fresh_dir(moved relocatable-moved)
file(RENAME "${stage}/app" "${moved}/app")
set(app "${moved}/app")
xan_check_installed_library("${app}/lib" "$ORIGIN/../python/lib" "${app}/python/lib" "${stage}")

xan_build_consumer(out relocatable-consumer -DCMAKE_PREFIX_PATH=${app})
xan_regex_escape(expected "${app}/python/include")
xan_expect("${out}" "xanpy include directories: [^\n]*${expected}" "the moved CPython headers")
xan_refuse("${out}" "relocatable-stage" "a path of the tree before it moved")
set(dir "${WORK}/relocatable-consumer")
xan_run_consumers("${dir}" "${dir}/consumer.jar" "${app}/lib" "")

xan_pkg_config_consumer(relocatable-pkg-config "${app}/lib/pkgconfig" "${app}/lib" "${app}/lib")
