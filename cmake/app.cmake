# The application: composition root, commands, sessions, tray, window shell, configuration.
file(GLOB APP_SRCS CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/app/*.cpp ${CMAKE_SOURCE_DIR}/src/ipc/*.cpp ${CMAKE_SOURCE_DIR}/src/session/*.cpp
  ${CMAKE_SOURCE_DIR}/src/tray/*.cpp ${CMAKE_SOURCE_DIR}/src/platform/*.cpp
  ${CMAKE_SOURCE_DIR}/src/config/*.cpp ${CMAKE_SOURCE_DIR}/src/checkin/*.cpp
  ${CMAKE_SOURCE_DIR}/src/models/*.cpp ${CMAKE_SOURCE_DIR}/src/probe/*.cpp)
# the machine inventory is built with the speech engine, whose thread count reads it,
# and so is the weights-file check, which the engine runs before every load
list(REMOVE_ITEM APP_SRCS ${BASE_SRCS} ${CMAKE_SOURCE_DIR}/src/probe/sysinfo.cpp
     ${CMAKE_SOURCE_DIR}/src/models/model_file.cpp)
# the probe's audio must not depend on fused multiply-adds
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/probe/synthetic_audio.cpp PROPERTIES COMPILE_OPTIONS -ffp-contract=off)
include(${CMAKE_SOURCE_DIR}/cmake/assets.cmake OPTIONAL)
kesu_area(app FILES ${APP_SRCS} ${KESU_ASSET_SRCS}
  DEPS kesu_base kesu_store kesu_stt kesu_capture PkgConfig::GTK PkgConfig::WEBKIT PkgConfig::CURL
       PkgConfig::BROTLIDEC PkgConfig::SODIUM ${CMAKE_DL_LIBS})

# Where model weights are downloaded from: an HTTPS base URL without a
# trailing "/", under which every catalogue file is served by its name.
# Empty turns downloads off.
set(KESU_MODEL_BASE_URL "https://huggingface.co/ggerganov/whisper.cpp/resolve/main"
    CACHE STRING "Base URL of the model download endpoint (https, no trailing /; empty: no downloads)")
if(NOT KESU_MODEL_BASE_URL STREQUAL "")
  if(NOT KESU_MODEL_BASE_URL MATCHES "^https://[A-Za-z0-9][A-Za-z0-9._~:/?@!&=+%,-]*$"
     OR KESU_MODEL_BASE_URL MATCHES "/$")
    message(FATAL_ERROR "KESU_MODEL_BASE_URL must be an https:// URL without a trailing \"/\" "
                        "(got \"${KESU_MODEL_BASE_URL}\")")
  endif()
endif()
target_compile_definitions(kesu_app PRIVATE KESU_MODEL_BASE_URL="${KESU_MODEL_BASE_URL}")
# One version number: the project's.
target_compile_definitions(kesu_app PRIVATE KESU_VERSION="${PROJECT_VERSION}")
