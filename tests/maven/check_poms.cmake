# SPDX-License-Identifier: Apache-2.0
# cmake -DVERSION=<project()'s version> -DROOT=<source dir> -P check_poms.cmake
# Fails when java/pom.xml's version or Java release, the version that
# tests/maven-consumer/pom.xml asks for by default, or the versions of pom.xml and
# flink/pom.xml (its own and the xanpy it needs), are not what the CMake build makes.

# The first match of `regex` (one group) in `file`, or a failure naming `what`.
function(xan_pom_value out_var file regex what)
  file(READ "${file}" text)
  if(NOT text MATCHES "${regex}")
    message(FATAL_ERROR "${file}: no ${what} found")
  endif()
  set(${out_var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

set(failures "")
xan_pom_value(pom_version "${ROOT}/java/pom.xml"
  "<artifactId>xanpy</artifactId>[ \t\r\n]*<version>([^<]+)</version>" "project version")
if(NOT pom_version STREQUAL VERSION)
  string(APPEND failures "\n  java/pom.xml has version ${pom_version}, CMakeLists.txt's project() ${VERSION}")
endif()
xan_pom_value(consumer_version "${ROOT}/tests/maven-consumer/pom.xml"
  "<xanpy.version>([^<]+)</xanpy.version>" "xanpy.version")
if(NOT consumer_version STREQUAL VERSION)
  string(APPEND failures "\n  tests/maven-consumer/pom.xml asks for ${consumer_version}, CMake builds ${VERSION}")
endif()
# The root aggregator and the Flink module install under the same version.
foreach(pom_check
    "pom.xml;<artifactId>xanpy-build</artifactId>[ \t\r\n]*<version>([^<]+)</version>;version"
    "flink/pom.xml;<artifactId>xanpy-flink</artifactId>[ \t\r\n]*<version>([^<]+)</version>;version"
    "flink/pom.xml;<xanpy.version>([^<]+)</xanpy.version>;xanpy.version")
  list(GET pom_check 0 pom_file)
  list(GET pom_check 1 pom_regex)
  list(GET pom_check 2 pom_what)
  xan_pom_value(other_version "${ROOT}/${pom_file}" "${pom_regex}" "${pom_what}")
  if(NOT other_version STREQUAL VERSION)
    string(APPEND failures "\n  ${pom_file} has ${pom_what} ${other_version}, CMake builds ${VERSION}")
  endif()
endforeach()
xan_pom_value(pom_release "${ROOT}/java/pom.xml"
  "<maven.compiler.release>([0-9]+)</maven.compiler.release>" "maven.compiler.release")
xan_pom_value(cmake_release "${ROOT}/java/CMakeLists.txt"
  "CMAKE_JAVA_COMPILE_FLAGS[^)]*--release[ \t]+([0-9]+)" "javac --release")
if(NOT pom_release STREQUAL cmake_release)
  string(APPEND failures "\n  java/pom.xml compiles for Java ${pom_release}, java/CMakeLists.txt for ${cmake_release}")
endif()
# The Spring Boot starter's version, and the one its example asks for.
xan_pom_value(starter_version "${ROOT}/spring/pom.xml"
  "<artifactId>xanpy-spring-boot-starter</artifactId>[ \t\r\n]*<version>([^<]+)</version>" "starter version")
xan_pom_value(example_version "${ROOT}/examples/spring/pom.xml"
  "<xanpy.version>([^<]+)</xanpy.version>" "xanpy.version")
foreach(pair IN ITEMS "spring/pom.xml has version ${starter_version}"
                      "examples/spring/pom.xml asks for ${example_version}")
  if(NOT pair MATCHES " ${VERSION}$")
    string(APPEND failures "\n  ${pair}, CMake builds ${VERSION}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "the Maven build and the CMake build disagree:${failures}")
endif()
message(STATUS "java/pom.xml: tovi.xan:xanpy:${pom_version}, Java ${pom_release}, as CMake")
