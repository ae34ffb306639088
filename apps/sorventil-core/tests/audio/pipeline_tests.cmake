# Tests of the pipeline's own code: shared state, capture chain, codecs, mixer, and the whole
# pipeline on the test sound device.
tandrel_test(audio_pipeline_tests LABEL audio
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/shared_state_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/capture_chain_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/playback_test.cpp
    LIBS sorventil_audio)
target_include_directories(audio_pipeline_tests PRIVATE ${PROJECT_SOURCE_DIR}/apps/sorventil-core/src/audio)

# The pipeline on the test sound card (fixture from this folder's CMakeLists.txt).
tandrel_test(audio_pipeline_device_tests LABEL audio
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_device_test.cpp
    LIBS sorventil_audio_testkit
    TIMEOUT 120)
target_include_directories(audio_pipeline_device_tests PRIVATE ${PROJECT_SOURCE_DIR}/apps/sorventil-core/src/audio)
