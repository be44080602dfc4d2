# The updater's tests sign packages with a key pair made here, once per build
# tree, by the minisign program; the start-up helper (a stand-in for the
# program with that key built in) runs the real start-up installation.
# The sanitizer build runs the concurrency tests only.
if(NIGHTLOOM_SANITIZE STREQUAL "thread")
  return()
endif()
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

# The program itself with that key built in, for the browser test of an
# update that goes through the page (download, staging, restart). Only the
# entry point and the key are compiled for it; everything else is the core
# library the normal program links.
file(GLOB NL_UPDATE_APP_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/app/*.cpp)
add_executable(nightloom_test_keyed ${NL_UPDATE_APP_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/update/test_key.cpp)
target_link_libraries(nightloom_test_keyed PRIVATE nightloom_core)
target_compile_definitions(nightloom_test_keyed PRIVATE NIGHTLOOM_TEST_UPDATE_PUBKEY="${NL_UPDATE_TEST_PUBKEY}")

target_compile_definitions(test_update PRIVATE
  NIGHTLOOM_TEST_UPDATE_KEY_DIR="${NL_UPDATE_KEY_DIR}"
  NIGHTLOOM_UPDATE_STARTUP_HELPER="$<TARGET_FILE:update_startup_helper>")
add_dependencies(test_update update_startup_helper)

# From the outside: with no update address nothing is asked of the network
# (strace sees no internet socket opened), and no failed start-up is pending.
set(NL_UPDATE_INVOKE_ENV
    "NIGHTLOOM_DATA_DIR=${CMAKE_CURRENT_BINARY_DIR}/update-invoke-data"
    "NIGHTLOOM_TMP_DIR=${CMAKE_CURRENT_BINARY_DIR}/update-invoke-tmp"
    "NIGHTLOOM_UPDATE_URL=")
add_test(NAME invoke.check_update_no_address COMMAND nightloom --invoke check_update)
set_tests_properties(invoke.check_update_no_address PROPERTIES ENVIRONMENT "${NL_UPDATE_INVOKE_ENV}"
  PASS_REGULAR_EXPRESSION "^reject \"No update address is configured \\(NIGHTLOOM_UPDATE_URL is empty\\)\\.\"\n$")
add_test(NAME invoke.update_launch_failure_none COMMAND nightloom --invoke update_launch_failure)
set_tests_properties(invoke.update_launch_failure_none PROPERTIES ENVIRONMENT "${NL_UPDATE_INVOKE_ENV}"
  PASS_REGULAR_EXPRESSION "^resolve null\n$")
find_program(NL_STRACE strace)
if(NL_STRACE)
  add_test(NAME update.no_socket_without_address
    COMMAND sh -c "\"$1\" -f -qq -e trace=execve,socket,connect -o \"$2\" \"$3\" --invoke download_update '{\"onEvent\":1}' >/dev/null; grep -q execve \"$2\" && ! grep -E 'AF_INET' \"$2\""
            sh ${NL_STRACE} ${CMAKE_CURRENT_BINARY_DIR}/update-strace.txt $<TARGET_FILE:nightloom>)
  set_tests_properties(update.no_socket_without_address PROPERTIES ENVIRONMENT "${NL_UPDATE_INVOKE_ENV}")
endif()

# The page against the program with the tests' key: a loopback feed offers a
# signed package of a newer version, the page downloads it in the background,
# "Restart now" installs it and starts the new program in this one's place.
find_program(NL_NODE node)
if(NL_NODE)
  get_property(NL_FALLBACK_PAGE GLOBAL PROPERTY NIGHTLOOM_FALLBACK_PAGE)
  add_test(NAME browser.update_restart
           COMMAND ${NL_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/browser/update_restart.test.mjs
                   $<TARGET_FILE:nightloom_test_keyed> ${NL_UPDATE_KEY_DIR}/update.key ${NL_MINISIGN}
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/browser)
  set_tests_properties(browser.update_restart PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900
                       ENVIRONMENT "NIGHTLOOM_FALLBACK_PAGE=${NL_FALLBACK_PAGE}")
endif()
