# The application shell: start-up, commands, tray, window shell, configuration.
file(GLOB APP_SRCS CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/platform/*.cpp
  ${CMAKE_SOURCE_DIR}/src/config/*.cpp ${CMAKE_SOURCE_DIR}/src/checkin/*.cpp
  ${CMAKE_SOURCE_DIR}/src/models/*.cpp ${CMAKE_SOURCE_DIR}/src/probe/*.cpp)
# the machine inventory is built with the speech engine, whose thread count reads it
list(REMOVE_ITEM APP_SRCS ${CMAKE_SOURCE_DIR}/src/main.cpp ${BASE_SRCS} ${CMAKE_SOURCE_DIR}/src/probe/sysinfo.cpp)
# the probe's audio must not depend on fused multiply-adds
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/probe/synthetic_audio.cpp PROPERTIES COMPILE_OPTIONS -ffp-contract=off)
include(${CMAKE_SOURCE_DIR}/cmake/assets.cmake OPTIONAL)
kesu_area(app FILES ${APP_SRCS} ${KESU_ASSET_SRCS}
  DEPS kesu_base kesu_store kesu_stt kesu_capture PkgConfig::GTK PkgConfig::WEBKIT PkgConfig::CURL
       PkgConfig::BROTLIDEC PkgConfig::SODIUM ${CMAKE_DL_LIBS})
