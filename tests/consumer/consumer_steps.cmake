# SPDX-License-Identifier: Apache-2.0
# Steps the consumer tests share (included by each of their scripts). Every
# script gets -D: XANPY_SOURCE (xanpy's sources), CONSUMER_SOURCE (project/),
# WORK (a directory of its own), VERSION (xanpy's), CXX, GENERATOR, JAVA_HOME,
# JAVA, JAVAC, JNI_MISUSE (the JVM's lines for JNI misuse, one regex).

# Ends the test, saying why; CTest reports it as skipped (the line matches the
# tests' SKIP_REGULAR_EXPRESSION).
function(xan_skip why)
  message("consumer test skipped: ${why}")
  message(FATAL_ERROR "skipped")
endfunction()

# xan_step(<what> [OUTPUT_VARIABLE var] [WORKING_DIRECTORY dir] [ENV k=v...]
#          COMMAND cmd args...)
# Runs one command; fails the test with its output unless it exits 0. The
# output (stdout and stderr) goes to `var` when given, and to the log.
function(xan_step what)
  cmake_parse_arguments(arg "" "OUTPUT_VARIABLE;WORKING_DIRECTORY" "ENV;COMMAND" ${ARGN})
  if(NOT arg_WORKING_DIRECTORY)
    set(arg_WORKING_DIRECTORY "${WORK}")
  endif()
  # Libraries are found as on a user's machine: through RUNPATH and the
  # loader's own directories. (faulthandler would take the JVM's SIGSEGV.)
  set(command ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH --unset=PYTHONFAULTHANDLER
              ${arg_ENV} ${arg_COMMAND})
  message("== ${what}")
  execute_process(COMMAND ${command} WORKING_DIRECTORY "${arg_WORKING_DIRECTORY}"
                  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
  message("${out}")
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " shown "${command}")
    message(FATAL_ERROR "${what} failed (${rc}): ${shown}")
  endif()
  if(arg_OUTPUT_VARIABLE)
    set(${arg_OUTPUT_VARIABLE} "${out}" PARENT_SCOPE)
  endif()
endfunction()

# `text` as a regex that matches it literally.
function(xan_regex_escape out_var text)
  string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" text "${text}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# Fails the test unless `text` matches `regex`; `what` says what was expected.
function(xan_expect text regex what)
  if(NOT text MATCHES "${regex}")
    message(FATAL_ERROR "expected ${what} (/${regex}/)")
  endif()
endfunction()

# Fails the test if `text` matches `regex`.
function(xan_refuse text regex what)
  if(text MATCHES "${regex}")
    message(FATAL_ERROR "found ${what}: '${CMAKE_MATCH_0}'")
  endif()
endfunction()

# A fresh, empty ${WORK}/<name>, its path in `out_var`.
function(xan_fresh_dir out_var name)
  file(REMOVE_RECURSE "${WORK}/${name}")
  file(MAKE_DIRECTORY "${WORK}/${name}")
  set(${out_var} "${WORK}/${name}" PARENT_SCOPE)
endfunction()

# Configures xanpy's sources in `dir` for its library alone (no tests,
# benchmarks or examples; Release) with the extra cmake arguments, and builds it.
function(xan_build_xanpy what dir)
  xan_step("configure xanpy ${what}" ENV JAVA_HOME=${JAVA_HOME}
    COMMAND ${CMAKE_COMMAND} -S "${XANPY_SOURCE}" -B "${dir}" -G "${GENERATOR}"
            -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release -DXANPY_BUILD_TESTS=OFF
            -DXANPY_BUILD_BENCH=OFF -DXANPY_BUILD_EXAMPLES=OFF ${ARGN})
  xan_step("build it" COMMAND ${CMAKE_COMMAND} --build "${dir}" -j 2)
endfunction()

# Configures and builds project/ in ${WORK}/<name> with the extra cmake
# arguments; the configure output goes to `out_var`.
function(xan_build_consumer out_var name)
  xan_fresh_dir(dir "${name}")
  xan_step("configure the consumer project (${name})" OUTPUT_VARIABLE out
    ENV JAVA_HOME=${JAVA_HOME}
    COMMAND ${CMAKE_COMMAND} -S "${CONSUMER_SOURCE}" -B "${dir}" -G "${GENERATOR}"
            -DCMAKE_CXX_COMPILER=${CXX} ${ARGN})
  xan_step("build the consumer project (${name})" COMMAND ${CMAKE_COMMAND} --build "${dir}" -j 2)
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

# Runs the consumer programs built in `dir`: the embedding program, then the
# Java program with its glue (dir/libconsumer_glue.so, classes in `classpath`)
# under -Xcheck:jni, then the Java API program when `api_classpath` is given.
# `libdir` is the java.library.path that has libxanpy.so ("": the JVM's own).
function(xan_run_consumers dir classpath libdir api_classpath)
  set(model "${WORK}/model")
  file(REMOVE_RECURSE "${model}")
  file(COPY "${CONSUMER_SOURCE}/model/" DESTINATION "${model}")
  set(env XAN_PKGS=${model} PYTHONDONTWRITEBYTECODE=1)

  xan_step("run the embedding program" OUTPUT_VARIABLE out ENV ${env} COMMAND "${dir}/embed")
  xan_expect("${out}" "xanpy ${VERSION} " "the header's version")
  xan_expect("${out}" "describe: embed on CPython [0-9]" "the module's answer")

  set(java_args -Xcheck:jni)
  if(libdir)
    list(APPEND java_args "-Djava.library.path=${libdir}")
  endif()
  xan_step("run the Java program" OUTPUT_VARIABLE out ENV ${env}
    COMMAND "${JAVA}" ${java_args} "-Dconsumer.glue=${dir}/libconsumer_glue.so"
            -cp "${classpath}" consumer.Main)
  xan_expect("${out}" "score: java total 7.0 on CPython [0-9]" "the converted result")
  xan_refuse("${out}" "${JNI_MISUSE}" "JNI misuse")

  if(api_classpath)
    xan_step("run the Java API program" OUTPUT_VARIABLE out ENV ${env}
      COMMAND "${JAVA}" ${java_args} -cp "${api_classpath}" consumer.ApiMain "${model}")
    xan_expect("${out}" "score: java-api total 7.0 on CPython [0-9]" "the Java API's result")
    xan_refuse("${out}" "${JNI_MISUSE}" "JNI misuse")
  endif()
endfunction()

# Builds the consumer programs in ${WORK}/<name> with a plain compiler line
# from `pkg-config xanpy` (PKG_CONFIG_PATH `pc_path`, "" for the system's),
# and runs them. `rpath` is the library directory to put in the programs'
# RUNPATH ("" when the loader finds libxanpy anyway), `libdir` as above.
function(xan_pkg_config_consumer name pc_path rpath libdir)
  find_program(pkg_config NAMES pkg-config pkgconf REQUIRED)
  xan_fresh_dir(dir "${name}")
  set(env PKG_CONFIG_PATH=${pc_path})
  xan_step("pkg-config --modversion xanpy" OUTPUT_VARIABLE version ENV ${env}
    COMMAND ${pkg_config} --modversion xanpy)
  string(STRIP "${version}" version)
  if(NOT version STREQUAL VERSION)
    message(FATAL_ERROR "xanpy.pc says ${version}, the build ${VERSION}")
  endif()
  xan_step("pkg-config --cflags xanpy" OUTPUT_VARIABLE cflags ENV ${env}
    COMMAND ${pkg_config} --cflags xanpy)
  xan_step("pkg-config --libs xanpy" OUTPUT_VARIABLE libs ENV ${env}
    COMMAND ${pkg_config} --libs xanpy)
  separate_arguments(cflags UNIX_COMMAND "${cflags}")
  separate_arguments(libs UNIX_COMMAND "${libs}")
  if(rpath)
    list(APPEND libs "-Wl,-rpath,${rpath}")
  endif()
  set(flags -std=c++17 -Wall -Wextra -Wpedantic -Werror)
  xan_step("compile the embedding program" COMMAND ${CXX} ${flags}
    "-DCONSUMER_EXPECTED_VERSION=\"${version}\"" ${cflags}
    "${CONSUMER_SOURCE}/src/embed.cpp" -o "${dir}/embed" ${libs})
  xan_step("compile the JNI glue" COMMAND ${CXX} ${flags} -shared -fPIC ${cflags}
    "${CONSUMER_SOURCE}/src/glue.cpp" -o "${dir}/libconsumer_glue.so" ${libs})
  xan_step("compile the Java program" COMMAND "${JAVAC}" -d "${dir}/classes"
    "${CONSUMER_SOURCE}/java/consumer/Main.java"
    "${CONSUMER_SOURCE}/java/tovi/xan/model/common/Environment.java")
  xan_run_consumers("${dir}" "${dir}/classes" "${libdir}" "")
endfunction()

# Checks an installed libxanpy: its SONAME, the symlinks that lead to it, that
# its RUNPATH is exactly `runpath` and names none of the trees given after it,
# and that the loader finds libpython in `python_libdir` through it.
function(xan_check_installed_library libdir runpath python_libdir)
  set(lib "${libdir}/libxanpy.so.${VERSION}")
  string(REGEX MATCH "^[0-9]+" major "${VERSION}")
  foreach(link_and_target IN ITEMS "libxanpy.so=libxanpy.so.${major}"
                                   "libxanpy.so.${major}=libxanpy.so.${VERSION}")
    string(REPLACE "=" ";" pair "${link_and_target}")
    list(GET pair 0 link)
    list(GET pair 1 target)
    if(NOT IS_SYMLINK "${libdir}/${link}")
      message(FATAL_ERROR "${libdir}/${link} is no symlink")
    endif()
    file(READ_SYMLINK "${libdir}/${link}" points_to)
    if(NOT points_to STREQUAL target)
      message(FATAL_ERROR "${libdir}/${link} points to '${points_to}', not '${target}'")
    endif()
  endforeach()
  find_program(readelf readelf REQUIRED)
  xan_step("readelf -d ${lib}" OUTPUT_VARIABLE dynamic COMMAND ${readelf} -d "${lib}")
  xan_expect("${dynamic}" "\\(SONAME\\)[^\n]*\\[libxanpy\\.so\\.${major}\\]" "SONAME libxanpy.so.${major}")
  set(found "")
  if(dynamic MATCHES "\\((RUNPATH|RPATH)\\)[^\n]*\\[([^]\n]*)\\]")
    if(CMAKE_MATCH_1 STREQUAL "RPATH")
      message(FATAL_ERROR "an old-style DT_RPATH, which LD_LIBRARY_PATH cannot override")
    endif()
    set(found "${CMAKE_MATCH_2}")
  endif()
  if(NOT found STREQUAL runpath)
    message(FATAL_ERROR "RUNPATH is '${found}', expected '${runpath}'")
  endif()
  foreach(tree IN LISTS ARGN)
    string(FIND "${found}" "${tree}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "RUNPATH '${found}' names the tree ${tree}")
    endif()
  endforeach()
  find_program(ldd ldd REQUIRED)
  xan_step("ldd ${lib}" OUTPUT_VARIABLE loaded COMMAND ${ldd} "${lib}")
  if(NOT loaded MATCHES "libpython[^ \n]* => ([^ \n]+)")
    message(FATAL_ERROR "the loader does not find libpython for ${lib}")
  endif()
  file(REAL_PATH "${CMAKE_MATCH_1}" python)
  file(REAL_PATH "${python_libdir}" python_libdir)
  get_filename_component(found_dir "${python}" DIRECTORY)
  if(NOT found_dir STREQUAL python_libdir)
    message(FATAL_ERROR "the loader takes ${python}, not libpython from ${python_libdir}")
  endif()
endfunction()
