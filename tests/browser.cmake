# The page in headless Chromium against `nightloom --serve` (Playwright).
# Reported as skipped when node, playwright-core or Chromium is missing.
# The sanitizer build runs the concurrency tests only.
if(NIGHTLOOM_SANITIZE STREQUAL "thread")
  return()
endif()
find_program(NL_NODE node)
if(NL_NODE)
  add_test(NAME browser.page
           COMMAND ${NL_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/browser/page.test.mjs $<TARGET_FILE:nightloom>
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/browser)
  set_tests_properties(browser.page PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
endif()
