# The updater's tests sign packages with a key pair made here, once per build
# tree, by the minisign program; the start-up helper (a stand-in for the
# program with that key built in) runs the real start-up installation.
find_program(NL_MINISIGN minisign REQUIRED)
set(NL_UPDATE_KEY_DIR ${CMAKE_CURRENT_BINARY_DIR}/update-key)
if(NOT EXISTS ${NL_UPDATE_KEY_DIR}/update.pub)
  file(MAKE_DIRECTORY ${NL_UPDATE_KEY_DIR})
  execute_process(COMMAND ${NL_MINISIGN} -G -f -W -p ${NL_UPDATE_KEY_DIR}/update.pub
                          -s ${NL_UPDATE_KEY_DIR}/update.key OUTPUT_QUIET ERROR_QUIET)
endif()
file(STRINGS ${NL_UPDATE_KEY_DIR}/update.pub NL_UPDATE_PUB_LINES)
list(GET NL_UPDATE_PUB_LINES 1 NL_UPDATE_TEST_PUBKEY)

add_executable(update_startup_helper ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/update/startup_helper.cpp)
target_link_libraries(update_startup_helper PRIVATE nightloom_core)
target_compile_definitions(update_startup_helper PRIVATE NIGHTLOOM_TEST_UPDATE_PUBKEY="${NL_UPDATE_TEST_PUBKEY}")

target_compile_definitions(test_update PRIVATE
  NIGHTLOOM_TEST_UPDATE_KEY_DIR="${NL_UPDATE_KEY_DIR}"
  NIGHTLOOM_UPDATE_STARTUP_HELPER="$<TARGET_FILE:update_startup_helper>")
add_dependencies(test_update update_startup_helper)
