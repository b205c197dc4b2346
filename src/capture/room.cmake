# capture: ALSA capture of the microphone and the system audio, their mixing
# and loudness, and the speech windows cut by voice activity.
kesu_room(capture USES vad LIBS PkgConfig::ALSA PkgConfig::EBUR128 PkgConfig::SAMPLERATE)

# A test-only ALSA external plugin: a capture PCM with a chosen sample format
# that can fail mid-stream. Built for the capture tests, which load it through
# a test ALSA configuration.
if(KESU_BUILD_TESTS)
  add_library(kesu_alsa_test_pcm MODULE ${CMAKE_SOURCE_DIR}/tests/support/alsa_test_pcm.c)
  set_target_properties(kesu_alsa_test_pcm PROPERTIES PREFIX "" OUTPUT_NAME libasound_module_pcm_kesutest)
  target_link_libraries(kesu_alsa_test_pcm PRIVATE PkgConfig::ALSA)
  # alsa-lib exports the plugin entry the shared-object way only with PIC defined.
  target_compile_definitions(kesu_alsa_test_pcm PRIVATE PIC)
  # test_capture is defined later, with the other tests.
  cmake_language(DEFER CALL add_dependencies test_capture kesu_alsa_test_pcm)
  cmake_language(DEFER CALL add_dependencies test_session kesu_alsa_test_pcm)
  cmake_language(DEFER CALL add_dependencies test_ipc kesu_alsa_test_pcm)
  cmake_language(DEFER CALL add_dependencies test_app kesu_alsa_test_pcm)
  cmake_language(DEFER CALL target_compile_definitions test_capture PRIVATE
                 KESU_ALSA_TEST_PCM="$<TARGET_FILE:kesu_alsa_test_pcm>")
endif()
