# The application: composition root, commands, sessions, tray, window shell, configuration.
file(GLOB APP_SRCS CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/app/*.cpp ${CMAKE_SOURCE_DIR}/src/ipc/*.cpp ${CMAKE_SOURCE_DIR}/src/session/*.cpp
  ${CMAKE_SOURCE_DIR}/src/tray/*.cpp ${CMAKE_SOURCE_DIR}/src/platform/*.cpp
  ${CMAKE_SOURCE_DIR}/src/config/*.cpp ${CMAKE_SOURCE_DIR}/src/checkin/*.cpp
  ${CMAKE_SOURCE_DIR}/src/models/*.cpp)
list(REMOVE_ITEM APP_SRCS ${BASE_SRCS})
include(${CMAKE_SOURCE_DIR}/cmake/assets.cmake OPTIONAL)
kesu_area(app FILES ${APP_SRCS} ${KESU_ASSET_SRCS}
  DEPS kesu_base kesu_store kesu_stt kesu_capture PkgConfig::GTK PkgConfig::WEBKIT PkgConfig::CURL
       PkgConfig::BROTLIDEC PkgConfig::SODIUM ${CMAKE_DL_LIBS})
# One version number: the project's.
target_compile_definitions(kesu_app PRIVATE KESU_VERSION="${PROJECT_VERSION}")
