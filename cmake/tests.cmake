find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
include(GoogleTest)

file(GLOB SUPPORT_SRCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
add_library(kesu_test_support STATIC ${SUPPORT_SRCS})
target_include_directories(kesu_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(kesu_test_support PUBLIC kesu_base GTest::gtest PkgConfig::GTK PkgConfig::WEBKIT)
# The tests' servers run on Debian's python3, which setup installs, not on
# whatever python3 comes first on the PATH: a version manager's shim there
# costs a dozen shell processes at every start.
find_program(KESU_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(KESU_PYTHON3 python3 REQUIRED)
target_compile_definitions(kesu_test_support PUBLIC KESU_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KESU_PYTHON3="${KESU_PYTHON3}"
                           PRIVATE KESU_TEST_ARTIFACTS_DIR="${CMAKE_BINARY_DIR}/test-artifacts")

# A test's own code is glue around the program's (which keeps its
# optimisation): -O1 compiles it in three quarters of the time -O2 takes.
set(KESU_TEST_OPT $<$<NOT:$<CONFIG:Debug>>:-O1>)
kesu_pch(tests HEADERS <gtest/gtest.h> <gmock/gmock.h> OPTIONS ${KESU_TEST_OPT} LIBS GTest::gtest GTest::gmock)
target_compile_options(kesu_test_support PRIVATE ${KESU_WARNINGS} ${KESU_SAN_FLAGS} ${KESU_TEST_OPT})
target_precompile_headers(kesu_test_support REUSE_FROM kesu_pch_tests)

# tests/<area>/*.cpp -> test_<area>
function(kesu_test area)
  cmake_parse_arguments(T "" "TIMEOUT" "LIBS;LABELS;PROPERTIES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${area}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${area} ${srcs})
  # The files of an area instantiate and optimise the same heavy headers of
  # ours: compiled as one unit, they do that once (the tests' clean build:
  # 289 s CPU in units of six files, 217 s as one unit per area).
  set_target_properties(test_${area} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  target_link_libraries(test_${area} PRIVATE ${T_LIBS} kesu_test_support GTest::gtest_main GTest::gmock)
  target_compile_options(test_${area} PRIVATE ${KESU_WARNINGS} ${KESU_SAN_FLAGS} ${KESU_TEST_OPT})
  target_precompile_headers(test_${area} REUSE_FROM kesu_pch_tests)
  target_compile_definitions(test_${area} PRIVATE KESU_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(props LABELS "${area}")
  if(T_TIMEOUT)
    list(APPEND props TIMEOUT ${T_TIMEOUT})
  endif()
  gtest_discover_tests(test_${area} DISCOVERY_TIMEOUT 60 PROPERTIES ${props} ${T_PROPERTIES})
endfunction()

kesu_test(base LIBS kesu_base)
kesu_test(store LIBS kesu_store kesu_base)
# one stt test transcribes under an emulated processor: minutes on a busy machine
kesu_test(stt LIBS kesu_stt kesu_base TIMEOUT 1800)
kesu_test(capture LIBS kesu_capture kesu_base)
kesu_test(platform LIBS kesu_ovel_lib)
kesu_test(config LIBS kesu_ovel_lib)
kesu_test(checkin LIBS kesu_ovel_lib)
kesu_test(models LIBS kesu_ovel_lib)
kesu_test(tray LIBS kesu_ovel_lib)
kesu_test(ipc LIBS kesu_ovel_lib)
kesu_test(session LIBS kesu_ovel_lib)
kesu_test(probe LIBS kesu_ovel_lib)
# The window tests run side by side, each on an X server of its own
# (tests/app/own_display.cpp). A session driven from the window takes minutes
# on a busy machine.
kesu_test(app LIBS kesu_ovel_lib TIMEOUT 1800)
if(TARGET test_app)
  # One test starts the executable itself. A link dependency, not a target
  # one: the latter would hold back test_app's compiles until the program is
  # linked, which is after all of ggml's CPU variants.
  set_property(TARGET test_app APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:kesu-ovel>)
endif()

# The interface's unit tests (Vitest), as one entry.
add_test(NAME ui_unit COMMAND ${KESU_NPM} test --silent WORKING_DIRECTORY ${KESU_UI_DIR})
set_tests_properties(ui_unit PROPERTIES LABELS ui ENVIRONMENT "NO_COLOR=1;CI=1")

# Configure's rule that a release key needs a production host.
foreach(c "refused|RWQkey|" "placeholder|__KESU_UPDATER_PUBKEY__|" "blank|   |" "key_and_host|RWQkey|updates.example")
  string(REPLACE "|" ";" c "${c}")
  list(GET c 0 name)
  list(GET c 1 key)
  list(LENGTH c n)
  set(host "")
  if(n GREATER 2)
    list(GET c 2 host)
  endif()
  add_test(NAME updater_check_${name}
    COMMAND ${CMAKE_COMMAND} "-DKESU_UPDATER_PUBKEY=${key}" "-DKESU_UPDATER_HOST=${host}"
            -P ${CMAKE_SOURCE_DIR}/cmake/updater_check.cmake)
endforeach()
set_tests_properties(updater_check_refused PROPERTIES PASS_REGULAR_EXPRESSION "KESU_UPDATER_HOST is empty")
set_tests_properties(updater_check_placeholder updater_check_blank PROPERTIES PASS_REGULAR_EXPRESSION "never checks in")
set_tests_properties(updater_check_key_and_host PROPERTIES PASS_REGULAR_EXPRESSION "reports to updates.example")

# Configure's check of third_party/ against third_party.versions and of the
# ONNX Runtime API version the code asks for, each fed one fault.
set(_dc ${CMAKE_SOURCE_DIR}/tests/deps_check)
set(_real ${CMAKE_SOURCE_DIR}/third_party.versions)
foreach(c
    "program|${_real}||GetApi\\(22\\), headers of API 29"
    "library_version|${_real}|${_dc}/getapi_library.cpp.txt|GetApi\\(22\\)"
    "headers_version|${_real}|${_dc}/getapi_newer.cpp.txt|calls GetApi with API version 29, but the library is ONNX Runtime 1.22.0 \\(API 22\\)"
    "older_literal|${_real}|${_dc}/getapi_literal_older.cpp.txt|calls GetApi with API version 21"
    "unreadable|${_real}|${_dc}/getapi_unreadable.cpp.txt|cannot read the value of ORT_API_VERSION"
    "no_call|${_real}|${_dc}/getapi_none.cpp.txt|no GetApi call found"
    "whisper|${_dc}/whisper_other.versions|${_dc}/getapi_library.cpp.txt|whisper.cpp is \"[0-9.]+\", expected 1.9.0"
    "onnxruntime|${_dc}/ort_other.versions|${_dc}/getapi_library.cpp.txt|ONNX Runtime library is \"1[.][0-9.]+\", expected 1.23.0"
    "vad_model|${_dc}/vad_other.versions|${_dc}/getapi_library.cpp.txt|silero_vad.onnx has SHA-256 a35ebf52[0-9a-f]+, expected 1111")
  string(REPLACE "|" ";" c "${c}")
  list(GET c 0 name)
  list(GET c 1 versions)
  list(GET c 2 sources)
  list(GET c 3 expect)
  if(sources)
    set(scan -DKESU_GETAPI_SOURCES=${sources})
  else()
    set(scan -DKESU_SCAN_DIR=${CMAKE_SOURCE_DIR}/src)
  endif()
  add_test(NAME deps_check_${name}
    COMMAND ${CMAKE_COMMAND} -DKESU_VERSIONS_FILE=${versions} -DKESU_TP=${TP} ${scan}
            -P ${CMAKE_SOURCE_DIR}/cmake/deps_check.cmake)
  set_tests_properties(deps_check_${name} PROPERTIES PASS_REGULAR_EXPRESSION "${expect}")
endforeach()

file(GLOB BENCH_SRCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
foreach(b ${BENCH_SRCS})
  get_filename_component(n ${b} NAME_WE)
  add_executable(bench_${n} ${b})
  target_link_libraries(bench_${n} PRIVATE kesu_test_support kesu_ovel_lib benchmark::benchmark)
  target_compile_options(bench_${n} PRIVATE ${KESU_WARNINGS})
  if(NOT KESU_SANITIZE)  # the rooms' header is built with the sanitizers then
    target_precompile_headers(bench_${n} REUSE_FROM kesu_pch_rooms)
  endif()
endforeach()

# The speech benchmark's stock anchor: whisper.cpp from the same source built
# as its own project would build it, in its own folder. Off by default: it is
# a second whisper.cpp build, needed only when taking figures.
option(KESU_BENCH_STOCK_WHISPER "Build stock whisper.cpp for bench_stt_bench to compare against" OFF)
if(KESU_BENCH_STOCK_WHISPER)
  include(ExternalProject)
  set(STOCK_ARGS -DKESU_SOURCE_DIR=${CMAKE_SOURCE_DIR} -DCMAKE_BUILD_TYPE=Release
      -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER} -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER})
  foreach(lang C CXX)
    if(CMAKE_${lang}_COMPILER_LAUNCHER)
      list(APPEND STOCK_ARGS -DCMAKE_${lang}_COMPILER_LAUNCHER=${CMAKE_${lang}_COMPILER_LAUNCHER})
    endif()
  endforeach()
  set(STOCK_RUNNER ${CMAKE_BINARY_DIR}/stock-whisper/stock_whisper_runner)
  ExternalProject_Add(stock_whisper
    SOURCE_DIR ${CMAKE_SOURCE_DIR}/bench/stock
    BINARY_DIR ${CMAKE_BINARY_DIR}/stock-whisper
    CMAKE_ARGS ${STOCK_ARGS}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON  # its own build decides what changed
    BUILD_BYPRODUCTS ${STOCK_RUNNER})
  add_dependencies(bench_stt_bench stock_whisper)
  target_compile_definitions(bench_stt_bench PRIVATE KESU_STOCK_WHISPER_RUNNER="${STOCK_RUNNER}")
endif()

# Only ggml's per-level CPU libraries may use AVX: the program, its own
# objects and the shared whisper/ggml libraries run on any x86-64 processor.
get_property(KESU_ROOMS GLOBAL PROPERTY KESU_ROOMS)
list(TRANSFORM KESU_ROOMS REPLACE "(.+)" "$<TARGET_FILE:kesu_\\1>" OUTPUT_VARIABLE KESU_ROOM_FILES)
add_test(NAME baseline_isa_outside_ggml_cpu_variants
  COMMAND ${CMAKE_SOURCE_DIR}/cmake/check_baseline_isa.sh
          $<TARGET_FILE:kesu-ovel> ${KESU_ROOM_FILES}
          $<TARGET_FILE:whisper> $<TARGET_FILE:ggml> $<TARGET_FILE:ggml-base>)
set_tests_properties(baseline_isa_outside_ggml_cpu_variants PROPERTIES LABELS "stt")

# Costs of the long tests, for single discovered tests.
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_SOURCE_DIR}/cmake/test_schedule.cmake)
