# stt: whisper.cpp transcription of the capture's speech windows — the
# engine, its threads, the transcription workers and the text filter.
kesu_room(stt USES capture LIBS whisper)
# The text filter needs full Unicode case mapping and character classes.
find_package(ICU REQUIRED COMPONENTS uc)
target_link_libraries(kesu_stt PUBLIC ICU::uc)
