# The window under a virtual X display (skipped without xvfb-run, xwininfo, xdotool).
# The sanitizer build runs the concurrency tests only.
if(NIGHTLOOM_SANITIZE STREQUAL "thread")
  return()
endif()
find_program(NL_BASH bash)
if(NL_BASH)
  add_test(NAME shell.window_smoke
           COMMAND ${NL_BASH} ${CMAKE_CURRENT_SOURCE_DIR}/shell/window_smoke.sh $<TARGET_FILE:nightloom>)
  set_tests_properties(shell.window_smoke PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
endif()
