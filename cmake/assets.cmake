# The interface's files, embedded into the program. Included by the config
# room before kesu_config exists; sets KESU_ASSET_SRCS to the generated source.
#
#   ui sources --(npm run build)--> ui/dist --(kesu_gen_assets)--> generated/assets_table.cpp

# The update settings of the configuration. A build without our signing key
# keeps the placeholder and so never checks in. The hosts have no default:
# a release key without a production host is refused below, so a build never
# reports to a host nobody chose.
set(KESU_UPDATER_PUBKEY "__KESU_UPDATER_PUBKEY__" CACHE STRING "Update-signing public key (Base64 of a minisign public key file)")
set(KESU_UPDATER_HOST "" CACHE STRING "Production host of the update manifest and the check-in (host[:port])")
set(KESU_UPDATER_DEV_HOST "" CACHE STRING "Development host, used when the identifier contains \".dev\" (host[:port])")
# Build trees configured before the host had no default still cache the
# invented name; nobody chose it, so it goes.
if(KESU_UPDATER_HOST STREQUAL "updates.kesu.app")
  set(KESU_UPDATER_HOST "" CACHE STRING "Production host of the update manifest and the check-in (host[:port])" FORCE)
endif()
include(${CMAKE_SOURCE_DIR}/cmake/updater_check.cmake)
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/config/app_context.cpp ${CMAKE_SOURCE_DIR}/src/checkin/checkin.cpp
  PROPERTIES COMPILE_DEFINITIONS
  "KESU_UPDATER_PUBKEY=\"${KESU_UPDATER_PUBKEY}\";KESU_UPDATER_HOST=\"${KESU_UPDATER_HOST}\";KESU_UPDATER_DEV_HOST=\"${KESU_UPDATER_DEV_HOST}\"")

# The data-protection contact address the About panel names.
set(KESU_PRIVACY_CONTACT "privacy@kesu.app" CACHE STRING "Data-protection contact address shown in the interface")
# Rewritten only when a setting changes, so the interface rebuilds exactly then.
set(KESU_UI_SETTINGS ${CMAKE_BINARY_DIR}/generated/ui_settings.txt)
file(CONFIGURE OUTPUT ${KESU_UI_SETTINGS} CONTENT "KESU_PRIVACY_CONTACT=${KESU_PRIVACY_CONTACT}\n")

find_program(KESU_NPM npm REQUIRED)
set(KESU_UI_DIR ${CMAKE_SOURCE_DIR}/ui)

# Host tool: Brotli compression and SHA-256 script hashes.
add_executable(kesu_gen_assets ${CMAKE_SOURCE_DIR}/tools/gen_assets.cpp)
target_link_libraries(kesu_gen_assets PRIVATE PkgConfig::BROTLIENC PkgConfig::SODIUM)
target_compile_options(kesu_gen_assets PRIVATE ${KESU_WARNINGS})

# Front-end dependencies: installed when the lock file changes.
set(KESU_UI_DEPS_STAMP ${CMAKE_BINARY_DIR}/generated/ui_deps.stamp)
add_custom_command(
  OUTPUT ${KESU_UI_DEPS_STAMP}
  COMMAND ${CMAKE_COMMAND} -DNPM=${KESU_NPM} -DUI_DIR=${KESU_UI_DIR} -DSTAMP=${KESU_UI_DEPS_STAMP}
          -P ${CMAKE_SOURCE_DIR}/cmake/ui_deps.cmake
  DEPENDS ${KESU_UI_DIR}/package.json ${KESU_UI_DIR}/package-lock.json ${CMAKE_SOURCE_DIR}/cmake/ui_deps.cmake
  COMMENT "Checking the front-end dependencies"
  VERBATIM)

file(GLOB_RECURSE KESU_UI_SRCS CONFIGURE_DEPENDS ${KESU_UI_DIR}/src/*)
set(KESU_UI_STAMP ${CMAKE_BINARY_DIR}/generated/ui_dist.stamp)
add_custom_command(
  OUTPUT ${KESU_UI_STAMP}
  COMMAND ${CMAKE_COMMAND} -E env KESU_PRIVACY_CONTACT=${KESU_PRIVACY_CONTACT} ${KESU_NPM} run build
  COMMAND ${CMAKE_COMMAND} -E touch ${KESU_UI_STAMP}
  WORKING_DIRECTORY ${KESU_UI_DIR}
  DEPENDS ${KESU_UI_SRCS} ${KESU_UI_DIR}/index.html ${KESU_UI_DIR}/build.mjs ${KESU_UI_DIR}/check-classes.mjs ${KESU_UI_DIR}/tsconfig.json
          ${KESU_UI_DIR}/package.json ${KESU_UI_DIR}/package-lock.json
          ${KESU_UI_DEPS_STAMP} ${KESU_UI_SETTINGS}
  COMMENT "Building the interface (ui/dist)"
  VERBATIM)

set(KESU_ASSET_TABLE ${CMAKE_BINARY_DIR}/generated/assets_table.cpp)
add_custom_command(
  OUTPUT ${KESU_ASSET_TABLE}
  COMMAND kesu_gen_assets ${KESU_UI_DIR}/dist ${KESU_ASSET_TABLE}
  DEPENDS kesu_gen_assets ${KESU_UI_STAMP}
  COMMENT "Embedding the interface assets"
  VERBATIM)

set(KESU_ASSET_SRCS ${KESU_ASSET_TABLE})
