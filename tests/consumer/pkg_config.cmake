# SPDX-License-Identifier: Apache-2.0
# The consumer programs against the installed PREFIX through `pkg-config
# xanpy` alone: plain compiler lines, then they run. Also gets -D: PYTHON_ROOT.
include(${CMAKE_CURRENT_LIST_DIR}/consumer_steps.cmake)

set(libdir "${PREFIX}/${LIBDIR}")
xan_pkg_config_consumer(pkg_config "${libdir}/pkgconfig" "${libdir}" "${libdir}")

# xanpy.h refuses the Python.h of another CPython than the one libxanpy embeds
# (a glue built so would crash at its first call).
file(GLOB other_includes "/usr/include/python3.*" "${PYTHON_ROOT}/../3.*/include/python3.*")
foreach(include IN LISTS other_includes)
  if(EXISTS "${include}/Python.h" AND include MATCHES "python(3\\.[0-9]+)" AND
     NOT CMAKE_MATCH_1 STREQUAL PYTHON_VERSION)
    execute_process(
      COMMAND ${CXX} -std=c++17 -fsyntax-only -I${PREFIX}/include -I${include} -I${JAVA_HOME}/include
              -I${JAVA_HOME}/include/linux "${CONSUMER_SOURCE}/src/embed.cpp"
      OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
    message("== xanpy.h with the Python.h of CPython ${CMAKE_MATCH_1} (${include}):\n${out}")
    if(rc EQUAL 0)
      message(FATAL_ERROR "xanpy.h compiled with the Python.h of CPython ${CMAKE_MATCH_1}")
    endif()
    xan_expect("${out}" "is not from the CPython libxanpy was built with" "the header's refusal")
    break()
  endif()
endforeach()
