find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
include(GoogleTest)

file(GLOB SUPPORT_SRCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
add_library(kesu_test_support STATIC ${SUPPORT_SRCS})
target_include_directories(kesu_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(kesu_test_support PUBLIC kesu_base GTest::gtest)
target_compile_options(kesu_test_support PRIVATE ${KESU_WARNINGS} ${KESU_SAN_FLAGS})
target_compile_definitions(kesu_test_support PUBLIC KESU_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# tests/<area>/*.cpp -> test_<area>
function(kesu_test area)
  cmake_parse_arguments(T "" "TIMEOUT" "LIBS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${area}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${area} ${srcs})
  target_link_libraries(test_${area} PRIVATE ${T_LIBS} kesu_test_support GTest::gtest_main GTest::gmock)
  target_compile_options(test_${area} PRIVATE ${KESU_WARNINGS} ${KESU_SAN_FLAGS})
  target_compile_definitions(test_${area} PRIVATE KESU_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(props LABELS "${area}")
  if(T_TIMEOUT)
    list(APPEND props TIMEOUT ${T_TIMEOUT})
  endif()
  gtest_discover_tests(test_${area} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

kesu_test(base LIBS kesu_base)
kesu_test(store LIBS kesu_store kesu_base)
# one stt test transcribes under an emulated processor: minutes on a busy machine
kesu_test(stt LIBS kesu_stt kesu_base TIMEOUT 1800)
kesu_test(capture LIBS kesu_capture kesu_base)
kesu_test(app LIBS kesu_ovel_lib)
kesu_test(models LIBS kesu_ovel_lib)
kesu_test(session LIBS kesu_ovel_lib)
kesu_test(window LIBS kesu_ovel_lib)
if(TARGET test_window)
  add_dependencies(test_window kesu-ovel)  # one test starts the executable itself
endif()

file(GLOB BENCH_SRCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
foreach(b ${BENCH_SRCS})
  get_filename_component(n ${b} NAME_WE)
  add_executable(bench_${n} ${b})
  target_link_libraries(bench_${n} PRIVATE kesu_ovel_lib kesu_test_support benchmark::benchmark)
  target_compile_options(bench_${n} PRIVATE ${KESU_WARNINGS})
endforeach()

# Only ggml's per-level CPU libraries may use AVX: the program, its own
# objects and the shared whisper/ggml libraries run on any x86-64 processor.
add_test(NAME baseline_isa_outside_ggml_cpu_variants
  COMMAND ${CMAKE_SOURCE_DIR}/cmake/check_baseline_isa.sh
          $<TARGET_FILE:kesu-ovel> $<TARGET_FILE:kesu_ovel_lib>
          $<TARGET_FILE:whisper> $<TARGET_FILE:ggml> $<TARGET_FILE:ggml-base>)
set_tests_properties(baseline_isa_outside_ggml_cpu_variants PROPERTIES LABELS "stt")
