# SPDX-License-Identifier: Apache-2.0
# project/ with xanpy's sources as a subproject (add_subdirectory, as
# FetchContent does): xanpy::xanpy builds, the programs run, and none of
# xanpy's tests, benchmarks, examples or install rules come along.
include(${CMAKE_CURRENT_LIST_DIR}/consumer_steps.cmake)

xan_build_consumer(out add_subdirectory -DXANPY_SOURCE_DIR=${XANPY_SOURCE}
                   -DPython3_ROOT_DIR=${PYTHON_ROOT} -DXANPY_PYTHON_VERSION=${PYTHON_VERSION})
set(dir "${WORK}/add_subdirectory")
foreach(unwanted IN ITEMS xanpy/tests xanpy/bench xanpy/examples xanpy/install-files
                          CPackConfig.cmake)
  if(EXISTS "${dir}/${unwanted}")
    message(FATAL_ERROR "the subproject made ${unwanted}")
  endif()
endforeach()
xan_run_consumers("${dir}" "${dir}/consumer.jar" "${dir}/xanpy/lib" "")
