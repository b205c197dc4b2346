# vad: voice activity on ONNX Runtime with the model embedded in the program.
configure_file(${CMAKE_SOURCE_DIR}/cmake/vad_model.cpp.in ${GEN}/vad_model.cpp @ONLY)
set_source_files_properties(${GEN}/vad_model.cpp PROPERTIES OBJECT_DEPENDS ${TP}/silero_vad.onnx)
kesu_room(vad USES platform FILES ${GEN}/vad_model.cpp LIBS kesu::onnxruntime PkgConfig::SAMPLERATE)
