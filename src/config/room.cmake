# config: the application context (identity, windows, version, update
# settings), the embedded interface files and the permissions of the page's
# built-in commands.
include(${CMAKE_SOURCE_DIR}/cmake/assets.cmake)
kesu_room(config USES platform FILES ${KESU_ASSET_SRCS} LIBS PkgConfig::BROTLIDEC PkgConfig::SODIUM)
# One version number: the project's.
target_compile_definitions(kesu_config PRIVATE KESU_VERSION="${PROJECT_VERSION}")
