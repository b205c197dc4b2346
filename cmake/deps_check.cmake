# Checks third_party/ against third_party.versions: the whisper.cpp source's
# version, the ONNX Runtime library's version, the C API headers' version, the
# voice-activity model's checksum, and that the code asks ONNX Runtime's
# GetApi for the library's own API version. Included by the top-level
# CMakeLists.txt; also runs alone so a test can feed it a faulty tree:
#   cmake -DKESU_VERSIONS_FILE=... -DKESU_TP=... -DKESU_SCAN_DIR=<dir> -P deps_check.cmake
# The GetApi calls are looked for in the sources under KESU_SCAN_DIR, or in the
# one file KESU_GETAPI_SOURCES names; KESU_GETAPI_SOURCES is left holding the
# files that call it.

# _kesu_dep(<name> <out-prefix>): <out-prefix>_VERSION, _SOURCE, _SHA256 of a row.
function(_kesu_dep name out)
  file(STRINGS ${KESU_VERSIONS_FILE} rows REGEX "^${name}[ \t]")
  list(LENGTH rows n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "${KESU_VERSIONS_FILE}: expected one row for ${name}, found ${n}")
  endif()
  string(REGEX REPLACE "[ \t]+" ";" fields "${rows}")
  list(GET fields 1 version)
  list(GET fields 2 source)
  list(GET fields 3 sha256)
  set(${out}_VERSION ${version} PARENT_SCOPE)
  set(${out}_SOURCE ${source} PARENT_SCOPE)
  set(${out}_SHA256 ${sha256} PARENT_SCOPE)
endfunction()

# An indented line is not re-wrapped, so the reason stays on one line.
function(_kesu_deps_fail)
  string(JOIN "" what ${ARGV})
  message(FATAL_ERROR "third_party/ does not match third_party.versions:\n  ${what}\n"
                      "Run scripts/setup again (it fetches what the versions file names).")
endfunction()
function(_kesu_getapi_fail)
  string(JOIN "" what ${ARGV})
  message(FATAL_ERROR "The code and the ONNX Runtime library disagree:\n  ${what}")
endfunction()

_kesu_dep(whisper.cpp _w)
_kesu_dep(onnxruntime _ort)
_kesu_dep(onnxruntime-c-api _api)
_kesu_dep(silero_vad.onnx _vad)

# whisper.cpp names its version in its project() call.
file(STRINGS ${KESU_TP}/whisper.cpp/CMakeLists.txt _lines REGEX "^project\\(\"whisper\\.cpp\" VERSION ")
string(REGEX MATCH "VERSION ([0-9.]+)" _m "${_lines}")
if(NOT CMAKE_MATCH_1 STREQUAL _w_VERSION)
  _kesu_deps_fail("whisper.cpp is \"${CMAKE_MATCH_1}\", expected ${_w_VERSION} (${_w_SOURCE})")
endif()

# The library's symbols are versioned by its release (VERS_1.22.0).
file(STRINGS ${KESU_TP}/onnxruntime/lib/libonnxruntime.so.1 _vers REGEX "^VERS_1\\.[0-9]+\\.[0-9]+$" LIMIT_COUNT 1)
string(REPLACE "VERS_" "" _ort_found "${_vers}")
if(NOT _ort_found STREQUAL _ort_VERSION)
  _kesu_deps_fail("the ONNX Runtime library is \"${_ort_found}\", expected ${_ort_VERSION} (${_ort_SOURCE})")
endif()
# Its C API version is its minor version.
string(REGEX MATCH "^1\\.([0-9]+)\\." _m "${_ort_VERSION}")
set(_ort_api ${CMAKE_MATCH_1})

file(STRINGS ${KESU_TP}/onnxruntime/include/onnxruntime_c_api.h _lines REGEX "^#define ORT_API_VERSION [0-9]+")
string(REGEX MATCH "[0-9]+$" _api_found "${_lines}")
if(NOT _api_found STREQUAL _api_VERSION)
  _kesu_deps_fail("the ONNX Runtime headers declare API \"${_api_found}\", expected ${_api_VERSION} (${_api_SOURCE})")
endif()
if(_api_found LESS _ort_api)
  _kesu_deps_fail("the ONNX Runtime headers (API ${_api_found}) are older than the library (API ${_ort_api})")
endif()

file(SHA256 ${KESU_TP}/silero_vad.onnx _vad_found)
if(NOT _vad_found STREQUAL _vad_SHA256)
  _kesu_deps_fail("third_party/silero_vad.onnx has SHA-256 ${_vad_found}, expected ${_vad_SHA256}")
endif()

# The newer headers are safe only for the entries of the library's own API
# version: every GetApi call must ask for exactly that version.
if(NOT DEFINED KESU_GETAPI_SOURCES)
  file(GLOB_RECURSE _srcs ${KESU_SCAN_DIR}/*.cpp ${KESU_SCAN_DIR}/*.h)
  set(KESU_GETAPI_SOURCES)
  foreach(f IN LISTS _srcs)
    file(STRINGS ${f} _hit REGEX "GetApi\\(" LIMIT_COUNT 1)
    if(_hit)
      list(APPEND KESU_GETAPI_SOURCES ${f})
    endif()
  endforeach()
endif()
set(_calls 0)
foreach(src IN LISTS KESU_GETAPI_SOURCES)
  file(READ ${src} _text)
  string(REGEX MATCHALL "GetApi\\(([A-Za-z0-9_]+)\\)" _found "${_text}")
  foreach(call IN LISTS _found)
    math(EXPR _calls "${_calls} + 1")
    string(REGEX REPLACE "GetApi\\((.*)\\)" "\\1" arg "${call}")
    if(NOT arg MATCHES "^[0-9]+$")
      string(REGEX MATCH "${arg} = ([0-9]+)" _m "${_text}")
      if(NOT _m)
        _kesu_getapi_fail("${src} calls GetApi(${arg}) and configure cannot read the value of ${arg} there")
      endif()
      set(arg ${CMAKE_MATCH_1})
    endif()
    if(NOT arg EQUAL _ort_api)
      _kesu_getapi_fail("${src} calls GetApi with API version ${arg}, but the library is ONNX Runtime ${_ort_VERSION} "
                      "(API ${_ort_api}): ask for ${_ort_api}")
    endif()
  endforeach()
endforeach()
if(_calls EQUAL 0)
  _kesu_getapi_fail("no GetApi call found in ${KESU_SCAN_DIR}${KESU_GETAPI_SOURCES}")
endif()
message(STATUS "third_party/: whisper.cpp ${_w_VERSION}, ONNX Runtime ${_ort_VERSION} (GetApi(${_ort_api}), headers of API ${_api_found}), voice-activity model checked")
