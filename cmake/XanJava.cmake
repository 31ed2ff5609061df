# SPDX-License-Identifier: Apache-2.0
# Finds the JDK: JAVA_HOME when set, else the one behind javac on PATH.
if(NOT DEFINED ENV{JAVA_HOME} OR "$ENV{JAVA_HOME}" STREQUAL "")
  find_program(_javac javac)
  if(NOT _javac)
    message(FATAL_ERROR "No JDK found: set JAVA_HOME or install openjdk-17-jdk-headless.")
  endif()
  get_filename_component(_javac_real "${_javac}" REALPATH)
  get_filename_component(_jdk_bin "${_javac_real}" DIRECTORY)
  get_filename_component(_jdk_home "${_jdk_bin}" DIRECTORY)
  set(ENV{JAVA_HOME} "${_jdk_home}")
endif()
set(JAVA_HOME "$ENV{JAVA_HOME}")
message(STATUS "JDK: ${JAVA_HOME}")

find_package(Java 17 REQUIRED COMPONENTS Runtime Development)
find_package(JNI REQUIRED COMPONENTS JVM)
include(UseJava)
get_filename_component(XANPY_JVM_LIBDIR "${JAVA_JVM_LIBRARY}" DIRECTORY)

# JNI headers only: the library itself never links libjvm.
set(XANPY_JNI_INCLUDE_DIRS ${JAVA_INCLUDE_PATH} ${JAVA_INCLUDE_PATH2})
add_library(xanpy_jni_headers INTERFACE)
target_include_directories(xanpy_jni_headers INTERFACE ${XANPY_JNI_INCLUDE_DIRS})
