# probe: the capability probe — the machine's inventory and bucket, the
# quiet-wait, timed passes through the speech engine, the network check, and
# the verdict.
kesu_room(probe USES stt models)
# the probe's audio must not depend on fused multiply-adds
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/probe/synthetic_audio.cpp PROPERTIES COMPILE_OPTIONS -ffp-contract=off)
