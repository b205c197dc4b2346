# stt: whisper.cpp transcription of the capture's speech windows — the
# engine, its threads, the transcription workers and the text filter. A
# weights file is checked with the models room's header walk before it loads.
kesu_room(stt USES capture models LIBS whisper)

