# The container probe's and the EXIF camera reader's fuzz entry points,
# replayed over their seed corpora in every test run (no fuzzing engine needed).
foreach(pair "container_probe_fuzz;pipeline/corpus/container" "exif_camera_fuzz;pipeline/corpus/exif")
  list(GET pair 0 target)
  list(GET pair 1 corpus)
  add_executable(replay_${target} ${PROJECT_SOURCE_DIR}/fuzz/${target}.cpp ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_link_libraries(replay_${target} PRIVATE nightloom_core)
  add_test(NAME replay_${target} COMMAND replay_${target} ${CMAKE_CURRENT_SOURCE_DIR}/${corpus})
endforeach()
