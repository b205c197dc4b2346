find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
include(GoogleTest)

file(GLOB SUPPORT_SRCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
add_library(kesu_test_support STATIC ${SUPPORT_SRCS})
target_include_directories(kesu_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(kesu_test_support PUBLIC kesu_base GTest::gtest PkgConfig::GTK PkgConfig::WEBKIT)
target_compile_options(kesu_test_support PRIVATE ${KESU_WARNINGS} ${KESU_SAN_FLAGS})
target_compile_definitions(kesu_test_support PUBLIC KESU_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                           PRIVATE KESU_TEST_ARTIFACTS_DIR="${CMAKE_BINARY_DIR}/test-artifacts")

# tests/<area>/*.cpp -> test_<area>
function(kesu_test area)
  cmake_parse_arguments(T "" "" "LIBS;LABELS;PROPERTIES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${area}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${area} ${srcs})
  target_link_libraries(test_${area} PRIVATE ${T_LIBS} kesu_test_support GTest::gtest_main GTest::gmock)
  target_compile_options(test_${area} PRIVATE ${KESU_WARNINGS} ${KESU_SAN_FLAGS})
  target_compile_definitions(test_${area} PRIVATE KESU_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(test_${area} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${area}" ${T_PROPERTIES})
endfunction()

kesu_test(base LIBS kesu_base)
kesu_test(store LIBS kesu_store kesu_base)
kesu_test(stt LIBS kesu_stt kesu_base)
kesu_test(capture LIBS kesu_capture kesu_base)
kesu_test(app LIBS kesu_ovel_lib)
kesu_test(models LIBS kesu_ovel_lib)
kesu_test(session LIBS kesu_ovel_lib)
# The window tests share one X server (its clipboard) and one session bus, and
# a session driven from the window takes minutes on a busy machine.
kesu_test(window LIBS kesu_ovel_lib PROPERTIES RESOURCE_LOCK kesu_display TIMEOUT 1800)
if(TARGET test_window)
  add_dependencies(test_window kesu-ovel)  # one test starts the executable itself
endif()

# The interface's unit tests (Vitest), as one entry.
add_test(NAME ui_unit COMMAND ${KESU_NPM} test --silent WORKING_DIRECTORY ${KESU_UI_DIR})
set_tests_properties(ui_unit PROPERTIES LABELS ui ENVIRONMENT "NO_COLOR=1;CI=1")

file(GLOB BENCH_SRCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
foreach(b ${BENCH_SRCS})
  get_filename_component(n ${b} NAME_WE)
  add_executable(bench_${n} ${b})
  target_link_libraries(bench_${n} PRIVATE kesu_test_support kesu_ovel_lib benchmark::benchmark)
  target_compile_options(bench_${n} PRIVATE ${KESU_WARNINGS})
endforeach()
