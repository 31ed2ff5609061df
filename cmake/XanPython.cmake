# Finds the CPython that the library embeds, with its shared library.
#   -DPython3_ROOT_DIR=/path/to/prefix   use that installation
#   -DXANPY_PYTHON_VERSION=3.X          otherwise pick pyenv's newest 3.X (default 3.7)
set(XANPY_PYTHON_VERSION "3.7" CACHE STRING "CPython minor version to embed (3.7 to 3.13)")

if(NOT Python3_ROOT_DIR)
  set(_pyenv_root "$ENV{PYENV_ROOT}")
  if(NOT _pyenv_root)
    execute_process(COMMAND pyenv root OUTPUT_VARIABLE _pyenv_root
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT _pyenv_root AND EXISTS "$ENV{HOME}/.pyenv")
    set(_pyenv_root "$ENV{HOME}/.pyenv")
  endif()
  if(_pyenv_root)
    file(GLOB _candidates LIST_DIRECTORIES true "${_pyenv_root}/versions/${XANPY_PYTHON_VERSION}.*")
    set(_best "")
    set(_best_version "0")
    foreach(_dir IN LISTS _candidates)
      get_filename_component(_name "${_dir}" NAME)
      if(_name MATCHES "^${XANPY_PYTHON_VERSION}\\.[0-9]+$"
         AND _name VERSION_GREATER _best_version
         AND EXISTS "${_dir}/include")
        file(GLOB _shared "${_dir}/lib/libpython${XANPY_PYTHON_VERSION}*.so")
        if(_shared)
          set(_best "${_dir}")
          set(_best_version "${_name}")
        endif()
      endif()
    endforeach()
    if(_best)
      set(Python3_ROOT_DIR "${_best}" CACHE PATH "CPython installation to embed" FORCE)
    endif()
  endif()
endif()

if(NOT Python3_ROOT_DIR)
  message(FATAL_ERROR
    "No CPython ${XANPY_PYTHON_VERSION} with a shared library was found.\n"
    "Install one with pyenv (PYTHON_CONFIGURE_OPTS=--enable-shared pyenv install ${XANPY_PYTHON_VERSION}) "
    "or point the build at an installation: cmake -DPython3_ROOT_DIR=/path/to/prefix ...")
endif()

set(Python3_FIND_STRATEGY LOCATION)
set(Python3_FIND_VIRTUALENV STANDARD)
find_package(Python3 ${XANPY_PYTHON_VERSION} EXACT COMPONENTS Interpreter Development.Embed)
if(NOT Python3_FOUND OR NOT Python3_LIBRARIES MATCHES "\\.so")
  message(FATAL_ERROR
    "CPython ${XANPY_PYTHON_VERSION} at '${Python3_ROOT_DIR}' has no usable shared library.\n"
    "Point the build at one built with --enable-shared: cmake -DPython3_ROOT_DIR=/path/to/prefix ...")
endif()
list(GET Python3_LIBRARIES 0 _pylib)
get_filename_component(XANPY_PYTHON_LIBDIR "${_pylib}" DIRECTORY)
message(STATUS "Embedding CPython ${Python3_VERSION}: ${_pylib}")
