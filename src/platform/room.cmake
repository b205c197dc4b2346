# platform: what the program needs of the machine and the desktop — logging,
# the task runtime, per-user folders, UTF-8, the processor count, kernel text
# files, HTTP, the window shell with its command channel, the main-thread
# dispatcher, the tray facility, and the heavy-work gate between a session
# and the probe. Uses no other room.
# The window shell is spread over shell*.cpp and the tray facility over
# tray_*.cpp, one concern a file; shell_internal.h and tray_icon_internal.h
# are shared by those files alone.
# Unicode character properties (the White_Space trim) come from ICU.
find_package(ICU REQUIRED COMPONENTS uc)
kesu_room(platform
  LIBS spdlog::spdlog nlohmann_json::nlohmann_json Threads::Threads PkgConfig::GTK PkgConfig::WEBKIT
       PkgConfig::CURL ICU::uc ${CMAKE_DL_LIBS})
# The window and tray sources compile as a unit apart from the rest: sharing
# a unit with them, any piece of the rest an executable needs would bring
# them along, and all of GTK and WebKit with them.
file(GLOB desktop ${CMAKE_SOURCE_DIR}/src/platform/shell*.cpp ${CMAKE_SOURCE_DIR}/src/platform/tray*.cpp)
get_target_property(rest kesu_platform SOURCES)
list(REMOVE_ITEM rest ${desktop})
set_source_files_properties(${desktop} PROPERTIES UNITY_GROUP desktop)
set_source_files_properties(${rest} PROPERTIES UNITY_GROUP rest)
set_target_properties(kesu_platform PROPERTIES UNITY_BUILD_MODE GROUP)
