# The Sun Raster fuzz target's entry point, replayed over the seed corpus in
# every test run (no fuzzing engine needed).
add_executable(replay_sun_raster_fuzz ${PROJECT_SOURCE_DIR}/fuzz/sun_raster_fuzz.cpp ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
target_link_libraries(replay_sun_raster_fuzz PRIVATE nightloom_core)
add_test(NAME replay_sun_raster_fuzz COMMAND replay_sun_raster_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/raster/corpus)
