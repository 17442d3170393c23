# The Python module varlo (python/): the package's __init__.py, its type
# stubs and the compiled _varlo, put together in ${CMAKE_BINARY_DIR}/python/varlo so that
# PYTHONPATH=build/python imports it (`make python`).  It needs pybind11 and
# NumPy; AUTO builds it when pybind11 is found.  The interpreter is Debian's
# /usr/bin/python3 unless Python_EXECUTABLE says otherwise: the python3 first
# on PATH may be another one, without Debian's packages.
set(VARLO_PYTHON AUTO CACHE STRING "Build the Python module: ON, OFF or AUTO (when pybind11 is found)")
set_property(CACHE VARLO_PYTHON PROPERTY STRINGS ON OFF AUTO)
set(VARLO_PYTHON_CONFIGURED OFF CACHE INTERNAL "the Python module is built")
set(VARLO_PYTEST_CONFIGURED OFF CACHE INTERNAL "the Python tests are configured")

if(VARLO_FUZZ)
  # libFuzzer's instrumentation has no place in a module Python loads.
  set(VARLO_PYTHON OFF)
endif()
if(NOT VARLO_PYTHON STREQUAL "OFF")
  if(NOT DEFINED Python_EXECUTABLE AND EXISTS /usr/bin/python3)
    set(Python_EXECUTABLE /usr/bin/python3)
  endif()
  find_package(Python 3.7 COMPONENTS Interpreter Development.Module)
  if(Python_FOUND AND NOT DEFINED pybind11_DIR)
    # The interpreter's own pybind11 (python3-pybind11), where the CMake
    # package of pybind11-dev is not installed.
    execute_process(COMMAND ${Python_EXECUTABLE} -c "import pybind11; print(pybind11.get_cmake_dir())"
                    OUTPUT_VARIABLE VARLO_PYBIND11_DIR OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(VARLO_PYBIND11_DIR)
      set(pybind11_DIR ${VARLO_PYBIND11_DIR})
    endif()
  endif()
  if(Python_FOUND)
    find_package(pybind11 2.6 CONFIG QUIET)
  endif()
  if(Python_FOUND AND pybind11_FOUND)
    set(VARLO_PYTHON_CONFIGURED ON CACHE INTERNAL "the Python module is built")
  elseif(VARLO_PYTHON STREQUAL "ON")
    message(FATAL_ERROR "The Python module needs pybind11 and Python's headers: "
                        "apt-get install python3-pybind11 pybind11-dev python3-dev python3-numpy")
  else()
    message(STATUS "pybind11 not found: the Python module is not built "
                   "(apt-get install python3-pybind11 pybind11-dev python3-dev python3-numpy)")
  endif()
endif()

if(VARLO_PYTHON_CONFIGURED)
  set(VARLO_PYDIR ${CMAKE_CURRENT_BINARY_DIR}/python/varlo)
  # No link-time optimisation or stripping of pybind11's own: the module is
  # built like the rest.  It is a client of the C API alone: the library's
  # objects (not the command line's) linked in, the public headers only, and
  # nothing exported but its init function (python/module.map).
  pybind11_add_module(varlo_python MODULE NO_EXTRAS python/module.cpp ${VARLO_OBJECTS})
  set_target_properties(varlo_python PROPERTIES
    OUTPUT_NAME _varlo LIBRARY_OUTPUT_DIRECTORY ${VARLO_PYDIR}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/python/module.map)
  target_include_directories(varlo_python PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include ${VARLO_GENERATED_INCLUDE})
  target_link_libraries(varlo_python PRIVATE Threads::Threads PkgConfig::FLAC)
  target_link_options(varlo_python PRIVATE -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/python/module.map)
  target_compile_options(varlo_python PRIVATE ${VARLO_WARNINGS})
  # The package's Python files beside the module: its code, its type
  # stubs and the PEP 561 marker that says it has them.
  set(VARLO_PYFILES __init__.py __init__.pyi py.typed)
  set(VARLO_PYCOPIES)
  foreach(f ${VARLO_PYFILES})
    add_custom_command(OUTPUT ${VARLO_PYDIR}/${f}
      COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/python/varlo/${f} ${VARLO_PYDIR}/${f}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/python/varlo/${f})
    list(APPEND VARLO_PYCOPIES ${VARLO_PYDIR}/${f})
  endforeach()
  # The package as Python imports it (`make python`).
  add_custom_target(varlo_python_package ALL DEPENDS varlo_python ${VARLO_PYCOPIES})

  if(VARLO_TESTS_CONFIGURED)
    execute_process(COMMAND ${Python_EXECUTABLE} -c "import pytest, numpy"
                    RESULT_VARIABLE VARLO_PYTEST_MISSING OUTPUT_QUIET ERROR_QUIET)
    if(VARLO_PYTEST_MISSING)
      message(STATUS "pytest or NumPy not found for ${Python_EXECUTABLE}: the Python tests are not configured "
                     "(apt-get install python3-pytest python3-numpy)")
    else()
      set(VARLO_PYTEST_CONFIGURED ON CACHE INTERNAL "the Python tests are configured")
      file(GLOB VARLO_PYTESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/python/tests/test_*.py)
      set(VARLO_PYENV "PYTHONPATH=${CMAKE_CURRENT_BINARY_DIR}/python;VARLO_BIN=$<TARGET_FILE:varlo>;PYTHONDONTWRITEBYTECODE=1")
      if(VARLO_SANITIZE)
        # The interpreter is not built with the sanitizers: their runtimes
        # are loaded first, and the interpreter's own leaks are not reported.
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                        OUTPUT_VARIABLE VARLO_LIBASAN OUTPUT_STRIP_TRAILING_WHITESPACE)
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
                        OUTPUT_VARIABLE VARLO_LIBUBSAN OUTPUT_STRIP_TRAILING_WHITESPACE)
        list(APPEND VARLO_PYENV "LD_PRELOAD=${VARLO_LIBASAN} ${VARLO_LIBUBSAN}" "ASAN_OPTIONS=detect_leaks=0")
      endif()
      foreach(t ${VARLO_PYTESTS})
        get_filename_component(name ${t} NAME_WE)
        add_test(NAME Python.${name}
                 COMMAND ${Python_EXECUTABLE} -m pytest -q -p no:cacheprovider ${t})
        set_tests_properties(Python.${name} PROPERTIES ENVIRONMENT "${VARLO_PYENV}")
      endforeach()
    endif()
  endif()
endif()
