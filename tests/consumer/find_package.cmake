# SPDX-License-Identifier: Apache-2.0
# project/ against the installed PREFIX through find_package(xanpy CONFIG
# REQUIRED) and CMAKE_PREFIX_PATH, as a user's project: it builds, its
# programs run, and the Java API's jar is found there when the build has one.
include(${CMAKE_CURRENT_LIST_DIR}/consumer_steps.cmake)

xan_build_consumer(out find_package -DCMAKE_PREFIX_PATH=${PREFIX})
set(dir "${WORK}/find_package")
xan_regex_escape(package_dir "${PREFIX}/${LIBDIR}/cmake/xanpy")
xan_expect("${out}" "xanpy ${VERSION} from ${package_dir}\n" "the package from ${PREFIX}")

set(api_classpath "")
if(EXISTS "${XANPY_SOURCE}/java/CMakeLists.txt")
  foreach(file IN ITEMS xanpy-${VERSION}.jar xanpy.jar xanpy-${VERSION}-javadoc.jar)
    if(NOT EXISTS "${PREFIX}/share/java/${file}")
      message(FATAL_ERROR "share/java/${file} is not installed")
    endif()
  endforeach()
  xan_regex_escape(jar "${PREFIX}/share/java/xanpy.jar")
  xan_expect("${out}" "xanpy jar: '${jar}'" "xanpy_JAR")
  set(api_classpath "${dir}/consumer-api.jar:${PREFIX}/share/java/xanpy.jar")
endif()
xan_run_consumers("${dir}" "${dir}/consumer.jar" "${PREFIX}/${LIBDIR}" "${api_classpath}")
