# The SER and AVI fuzz targets' entry points, replayed over their seed
# corpora in every test run (no fuzzing engine needed).
foreach(kind ser avi)
  add_executable(replay_${kind}_reader_fuzz ${PROJECT_SOURCE_DIR}/fuzz/${kind}_reader_fuzz.cpp ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_link_libraries(replay_${kind}_reader_fuzz PRIVATE nightloom_core)
  add_test(NAME replay_${kind}_reader_fuzz COMMAND replay_${kind}_reader_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/video/corpus_${kind})
endforeach()
