# SPDX-License-Identifier: Apache-2.0
# Install rules: libxanpy.so (with its SONAME link and versioned file), the
# headers, the CMake package (find_package(xanpy CONFIG) -> xanpy::xanpy),
# xanpy.pc, the licence (share/doc/xanpy/copyright), and the Java API's jar and
# Javadoc when the build has them.
#   cmake --install <build> --prefix <prefix>
include(CMakePackageConfigHelpers)

set(XANPY_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/xanpy")
set(XANPY_INSTALL_JAVADIR "${CMAKE_INSTALL_DATADIR}/java")
set(_xan_staging "${PROJECT_BINARY_DIR}/install-files")

# `path` as the installed packages name it: as it is, or, with
# XANPY_RELOCATABLE_RPATH, as "<prefix_var>/<path relative to the install
# prefix>", so that the tree can move together with the Python inside it.
function(xan_installed_path out_var path prefix_var)
  if(XANPY_RELOCATABLE_RPATH)
    file(RELATIVE_PATH relative "${CMAKE_INSTALL_PREFIX}" "${path}")
    set(path "${prefix_var}/${relative}")
  endif()
  set(${out_var} "${path}" PARENT_SCOPE)
endfunction()

# ---- The library and its headers.
install(TARGETS xanpy EXPORT xanpyTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/xanpy.h ${PROJECT_BINARY_DIR}/include/xanpy_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# ---- CMake package. xanpy::xanpy's usage requirements beyond its own header
# (the CPython it embeds, the JNI headers) are plain paths filled in by
# xanpyConfig.cmake, so that a consumer needs no FindPython run of its own.
set(XAN_CONFIG_PYTHON_INCLUDE_DIRS "")
foreach(_xan_dir IN LISTS XANPY_PYTHON_INCLUDE_DIRS)
  xan_installed_path(_xan_dir "${_xan_dir}" "\${PACKAGE_PREFIX_DIR}")
  list(APPEND XAN_CONFIG_PYTHON_INCLUDE_DIRS "${_xan_dir}")
endforeach()
xan_installed_path(XAN_CONFIG_PYTHON_LIBRARY "${XANPY_PYTHON_LIBRARY}" "\${PACKAGE_PREFIX_DIR}")
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/xanpyConfig.cmake.in
  ${_xan_staging}/xanpyConfig.cmake
  INSTALL_DESTINATION ${XANPY_INSTALL_CMAKEDIR})
write_basic_package_version_file(${_xan_staging}/xanpyConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(EXPORT xanpyTargets NAMESPACE xanpy:: DESTINATION ${XANPY_INSTALL_CMAKEDIR})
install(FILES ${_xan_staging}/xanpyConfig.cmake ${_xan_staging}/xanpyConfigVersion.cmake
  DESTINATION ${XANPY_INSTALL_CMAKEDIR})

# ---- The licence, as a Debian machine-readable copyright file (where a Debian
# package must carry it; the same file in any other installed tree).
install(FILES ${CMAKE_CURRENT_LIST_DIR}/deb/copyright
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/xanpy)

# ---- pkg-config. The prefix is found from the .pc file's own place, so the
# file is right wherever the tree is installed (cmake --install --prefix, cpack).
file(RELATIVE_PATH XAN_PC_PREFIX_FROM_PCDIR "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig"
     "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" XAN_PC_PREFIX_FROM_PCDIR "${XAN_PC_PREFIX_FROM_PCDIR}")
file(RELATIVE_PATH XAN_PC_LIBDIR "${CMAKE_INSTALL_PREFIX}" "${CMAKE_INSTALL_FULL_LIBDIR}")
file(RELATIVE_PATH XAN_PC_INCLUDEDIR "${CMAKE_INSTALL_PREFIX}" "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
set(XAN_PC_CFLAGS "")
foreach(_xan_dir IN LISTS XANPY_PYTHON_INCLUDE_DIRS)
  xan_installed_path(_xan_dir "${_xan_dir}" "\${prefix}")
  string(APPEND XAN_PC_CFLAGS " -I${_xan_dir}")
endforeach()
foreach(_xan_dir IN LISTS XANPY_JNI_INCLUDE_DIRS)
  string(APPEND XAN_PC_CFLAGS " -I${_xan_dir}")
endforeach()
# -lpythonX.Y from libpythonX.Y.so; a directory the linker does not search is
# given with -L and, for the consumer's program to start, -rpath.
get_filename_component(_xan_python_file "${XANPY_PYTHON_LIBRARY}" NAME)
string(REGEX REPLACE "^lib(.*)\\.so$" "\\1" _xan_python_name "${_xan_python_file}")
if(XANPY_PYTHON_IN_SYSTEM_DIR)
  set(XAN_PC_PYTHON_LIBS "-l${_xan_python_name}")
else()
  xan_installed_path(_xan_dir "${XANPY_PYTHON_LIBDIR}" "\${prefix}")
  set(XAN_PC_PYTHON_LIBS "-L${_xan_dir} -Wl,-rpath,${_xan_dir} -l${_xan_python_name}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/xanpy.pc.in ${_xan_staging}/xanpy.pc @ONLY)
install(FILES ${_xan_staging}/xanpy.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# ---- The Java API: its jar (xanpy-<version>.jar and the xanpy.jar link) and
# its Javadoc jar, in share/java.
if(TARGET xanpy_java)
  get_target_property(_xan_jar xanpy_java JAR_FILE)
  get_filename_component(_xan_jar_name "${_xan_jar}" NAME)
  install(FILES "${_xan_jar}" DESTINATION ${XANPY_INSTALL_JAVADIR})
  if(NOT _xan_jar_name STREQUAL "xanpy.jar")
    file(CREATE_LINK "${_xan_jar_name}" "${_xan_staging}/xanpy.jar" SYMBOLIC)
    install(FILES "${_xan_staging}/xanpy.jar" DESTINATION ${XANPY_INSTALL_JAVADIR})
  endif()

  # The Javadoc jar, made by java/CMakeLists.txt's xanpy_javadoc, or here where that
  # target is missing; installed either way.
  set(_xan_javadoc_jar "${PROJECT_BINARY_DIR}/java/xanpy-${PROJECT_VERSION}-javadoc.jar")
  if(NOT TARGET xanpy_javadoc)
    set(_xan_java_root "${PROJECT_SOURCE_DIR}/java/src/main/java")
    file(GLOB_RECURSE _xan_java_sources CONFIGURE_DEPENDS "${_xan_java_root}/*.java")
    set(_xan_javadoc_dir "${PROJECT_BINARY_DIR}/java/javadoc")
    add_custom_command(OUTPUT "${_xan_javadoc_jar}"
      COMMAND ${CMAKE_COMMAND} -E rm -rf "${_xan_javadoc_dir}"
      COMMAND ${Java_JAVADOC_EXECUTABLE} -quiet -Xdoclint:none -encoding UTF-8
              -sourcepath "${_xan_java_root}" -d "${_xan_javadoc_dir}" ${_xan_java_sources}
      COMMAND ${Java_JAR_EXECUTABLE} cf "${_xan_javadoc_jar}" -C "${_xan_javadoc_dir}" .
      DEPENDS ${_xan_java_sources}
      COMMENT "Javadoc of the Java API"
      VERBATIM)
    add_custom_target(xanpy_javadoc ALL DEPENDS "${_xan_javadoc_jar}")
  endif()
  install(FILES "${_xan_javadoc_jar}" DESTINATION ${XANPY_INSTALL_JAVADIR})
endif()
