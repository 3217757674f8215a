# The Python binding. It is built for the python3 on PATH that imports NumPy (a python3 earlier on
# PATH may be a separate build without the distribution's NumPy and pybind11), and only when that
# interpreter and pybind11 are found: VERIVIRI_PYTHON defaults to ON then, OFF otherwise.
execute_process(
  COMMAND bash -c "for p in $(which -a python3 2>/dev/null | awk '!s[$0]++'); do \"$p\" -c 'import numpy' 2>/dev/null && { echo \"$p\"; break; }; done"
  OUTPUT_VARIABLE VERIVIRI_NUMPY_PYTHON OUTPUT_STRIP_TRAILING_WHITESPACE)
set(veriviri_python_found OFF)
if(VERIVIRI_NUMPY_PYTHON AND NOT VERIVIRI_FUZZ)
  set(Python_EXECUTABLE ${VERIVIRI_NUMPY_PYTHON})
  find_package(Python QUIET COMPONENTS Interpreter Development.Module NumPy)
  find_package(pybind11 CONFIG QUIET)
  if(Python_FOUND AND pybind11_FOUND)
    set(veriviri_python_found ON)
  endif()
endif()
# Sanitizer builds leave it out by default: the interpreter is not instrumented, so the module
# runs there only with the sanitizer runtime preloaded.
set(veriviri_python_default ${veriviri_python_found})
if(VERIVIRI_SANITIZE)
  set(veriviri_python_default OFF)
endif()
option(VERIVIRI_PYTHON "Build the Python binding (needs pybind11 and a python3 with NumPy)"
       ${veriviri_python_default})
if(VERIVIRI_PYTHON AND NOT veriviri_python_found)
  message(FATAL_ERROR "VERIVIRI_PYTHON is ON but no python3 that imports NumPy together with "
                      "pybind11 was found (scripts/setup.sh installs them)")
elseif(VERIVIRI_PYTHON)
  # Site folder relative to the install prefix: the interpreter's own scheme with the prefix
  # taken out (Debian's default scheme names /usr/local as "<base>/local"), so the default
  # prefix /usr/local gives lib/python3.N/dist-packages, a folder that interpreter searches.
  execute_process(
    COMMAND ${Python_EXECUTABLE} -c "import re, sysconfig; p = sysconfig.get_path('platlib', vars={'base': '', 'platbase': ''}).lstrip('/'); print(re.sub('^local/', '', p))"
    OUTPUT_VARIABLE veriviri_site OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(VERIVIRI_PYTHON_SITE ${veriviri_site} CACHE STRING
      "Install folder of the Python package, relative to the prefix")
  message(STATUS "Python binding: ON, for ${Python_EXECUTABLE} (NumPy ${Python_NumPy_VERSION}); "
                 "installs into <prefix>/${VERIVIRI_PYTHON_SITE}")
  add_subdirectory(python)
else()
  message(STATUS "Python binding: OFF (VERIVIRI_PYTHON=OFF, a sanitizer or fuzz build, or no "
                 "python3 importing NumPy with pybind11 found)")
endif()
