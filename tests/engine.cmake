# The model-reader fuzz target's entry point, replayed over its seed corpus
# in every test run (no fuzzing engine needed). Not in the ThreadSanitizer
# build: the evaluation runs on the pool, and the uninstrumented oneTBB
# runtime only gives false reports there.
if(NIGHTLOOM_SANITIZE STREQUAL "thread")
  return()
endif()
add_executable(replay_model_reader_fuzz ${PROJECT_SOURCE_DIR}/fuzz/model_reader_fuzz.cpp ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
target_link_libraries(replay_model_reader_fuzz PRIVATE nightloom_core)
add_test(NAME replay_model_reader_fuzz COMMAND replay_model_reader_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/engine/restoration/model_corpus)
# The capture-time parsers' fuzz target, replayed over its seed corpus.
add_executable(replay_capture_time_fuzz ${PROJECT_SOURCE_DIR}/fuzz/capture_time_fuzz.cpp ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
target_link_libraries(replay_capture_time_fuzz PRIVATE nightloom_core)
add_test(NAME replay_capture_time_fuzz COMMAND replay_capture_time_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/engine/winjupos/corpus)
