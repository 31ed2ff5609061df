# SPDX-License-Identifier: Apache-2.0
# The installed library in PREFIX: SONAME, symlinks, and a RUNPATH that is
# RUNPATH exactly, with no build-tree or source-tree path, through which the
# loader finds libpython in PYTHON_LIBDIR.
include(${CMAKE_CURRENT_LIST_DIR}/consumer_steps.cmake)

xan_check_installed_library("${PREFIX}/${LIBDIR}" "${RUNPATH}" "${PYTHON_LIBDIR}"
                            "${BUILD}" "${XANPY_SOURCE}")
