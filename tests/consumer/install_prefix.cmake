# SPDX-License-Identifier: Apache-2.0
# The fixture of the consumer tests: `cmake --install BUILD --prefix PREFIX`
# into a fresh PREFIX, as a user installs.
include(${CMAKE_CURRENT_LIST_DIR}/consumer_steps.cmake)

file(REMOVE_RECURSE "${PREFIX}")
xan_step("cmake --install ${BUILD} --prefix ${PREFIX}"
  COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${PREFIX}")
