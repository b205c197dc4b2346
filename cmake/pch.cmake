# Precompiled headers: the standard and third-party headers most sources
# include, parsed once per kind of target instead of once per source (about a
# quarter of a source's compile). One header is built for the rooms and one
# for the tests, each reused by every target of its kind, so their compile
# flags must match the consumers': a source whose flags differ parses the
# headers as text instead (gcc says so under -Winvalid-pch).
set(KESU_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstdint>
  <cstdio> <cstdlib> <cstring> <expected> <filesystem> <fstream> <functional>
  <map> <memory> <mutex> <optional> <set> <span> <string> <string_view>
  <system_error> <thread> <utility> <vector>
  <fmt/format.h> <nlohmann/json.hpp> <spdlog/spdlog.h>)

# written once: a rewrite at every configure would recompile it
if(NOT EXISTS ${CMAKE_BINARY_DIR}/generated/pch_anchor.cpp)
  file(WRITE ${CMAKE_BINARY_DIR}/generated/pch_anchor.cpp "// the precompiled headers' own unit\n")
endif()

# kesu_pch_<kind>: an object library that only builds the header.
function(kesu_pch kind)
  cmake_parse_arguments(P "" "" "HEADERS;OPTIONS;LIBS" ${ARGN})
  add_library(kesu_pch_${kind} OBJECT ${CMAKE_BINARY_DIR}/generated/pch_anchor.cpp)
  target_precompile_headers(kesu_pch_${kind} PRIVATE ${KESU_PCH_HEADERS} ${P_HEADERS})
  # -pthread (_REENTRANT) comes to every consumer with GTK's flags
  target_compile_options(kesu_pch_${kind} PRIVATE ${KESU_WARNINGS} ${KESU_SAN_FLAGS} -pthread ${P_OPTIONS})
  target_link_libraries(kesu_pch_${kind} PRIVATE spdlog::spdlog nlohmann_json::nlohmann_json Threads::Threads ${P_LIBS})
endfunction()

kesu_pch(rooms)
