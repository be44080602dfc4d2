# The XISF fuzz targets' entry points, replayed over the seed corpus in
# every test run (no fuzzing engine needed).
foreach(target xisf_xml_fuzz xisf_reader_fuzz)
  add_executable(replay_${target} ${PROJECT_SOURCE_DIR}/fuzz/${target}.cpp ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_link_libraries(replay_${target} PRIVATE nightloom_core)
  add_test(NAME replay_${target} COMMAND replay_${target} ${CMAKE_CURRENT_SOURCE_DIR}/xisf/corpus)
endforeach()
