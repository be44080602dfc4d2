# Script tests of the shell, each reported as skipped when its tools are
# missing: the window under a virtual X display (xvfb-run, xwininfo,
# xdotool) and the page in headless Chromium against `nightloom --serve`
# (node, playwright-core, chromium). The sanitizer build runs the
# concurrency tests only.
if(NIGHTLOOM_SANITIZE STREQUAL "thread")
  return()
endif()
find_program(NL_BASH bash)
if(NL_BASH)
  add_test(NAME shell.window_smoke
           COMMAND ${NL_BASH} ${CMAKE_CURRENT_SOURCE_DIR}/shell/window_smoke.sh $<TARGET_FILE:nightloom>)
  # The smoke test drives the built page's controls; the fallback page has none.
  get_property(NL_FALLBACK_PAGE GLOBAL PROPERTY NIGHTLOOM_FALLBACK_PAGE)
  set_tests_properties(shell.window_smoke PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180
                       ENVIRONMENT "NIGHTLOOM_FALLBACK_PAGE=${NL_FALLBACK_PAGE}")
endif()
find_program(NL_NODE node)
if(NL_NODE)
  add_test(NAME browser.page
           COMMAND ${NL_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/browser/page.test.mjs $<TARGET_FILE:nightloom>
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/browser)
  set_tests_properties(browser.page PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
  get_property(NL_FALLBACK_PAGE GLOBAL PROPERTY NIGHTLOOM_FALLBACK_PAGE)
  # Help, Diagnostics and Updates with no address configured.
  add_test(NAME browser.help_reports
           COMMAND ${NL_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/browser/help_reports.test.mjs $<TARGET_FILE:nightloom>
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/browser)
  set_tests_properties(browser.help_reports PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300
                       ENVIRONMENT "NIGHTLOOM_FALLBACK_PAGE=${NL_FALLBACK_PAGE}")
  # The page's unit tests (Vitest), when ui/'s npm packages are installed.
  if(EXISTS ${PROJECT_SOURCE_DIR}/ui/node_modules/vitest/vitest.mjs)
    add_test(NAME ui.unit
             COMMAND ${NL_NODE} ${PROJECT_SOURCE_DIR}/ui/node_modules/vitest/vitest.mjs run
             WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/ui)
    set_tests_properties(ui.unit PROPERTIES TIMEOUT 300)
  endif()
  add_test(NAME browser.session
           COMMAND ${NL_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/browser/session.test.mjs $<TARGET_FILE:nightloom>
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/browser)
  # Its screenshots (English, German, Japanese, Arabic) stay in the build
  # folder as artefacts for a person to look at.
  set_tests_properties(browser.session PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600
                       ENVIRONMENT "NIGHTLOOM_FALLBACK_PAGE=${NL_FALLBACK_PAGE};NIGHTLOOM_ARTEFACTS=${CMAKE_BINARY_DIR}/test-artefacts/browser-session")
  # Captures through the page's own folder browser and drops, with the test
  # commands off; the keyboard-only road from home to a saved TIFF.
  add_test(NAME browser.captures
           COMMAND ${NL_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/browser/captures.test.mjs $<TARGET_FILE:nightloom>
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/browser)
  set_tests_properties(browser.captures PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600
                       ENVIRONMENT "NIGHTLOOM_FALLBACK_PAGE=${NL_FALLBACK_PAGE}")
  # A page whose event stream a relay holds away, a plain client beside a
  # page, and a server stopped under an open page; 2 processing threads.
  add_test(NAME browser.page_away
           COMMAND ${NL_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/browser/page_away.test.mjs $<TARGET_FILE:nightloom>
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/browser)
  set_tests_properties(browser.page_away PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900
                       ENVIRONMENT "NIGHTLOOM_FALLBACK_PAGE=${NL_FALLBACK_PAGE};NIGHTLOOM_ARTEFACTS=${CMAKE_BINARY_DIR}/test-artefacts/browser-page-away")
  # The layout in English, German, Japanese and Arabic over one stacked session.
  add_test(NAME browser.languages
           COMMAND ${NL_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/browser/languages.test.mjs $<TARGET_FILE:nightloom>
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/browser)
  set_tests_properties(browser.languages PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900
                       ENVIRONMENT "NIGHTLOOM_FALLBACK_PAGE=${NL_FALLBACK_PAGE}")
  # The result workspace: editing, export, gift card; screenshots as artefacts.
  add_test(NAME browser.workspace
           COMMAND ${NL_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/browser/workspace.test.mjs $<TARGET_FILE:nightloom>
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/browser)
  set_tests_properties(browser.workspace PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1800
                       ENVIRONMENT "NIGHTLOOM_FALLBACK_PAGE=${NL_FALLBACK_PAGE};NIGHTLOOM_ARTEFACTS=${CMAKE_BINARY_DIR}/test-artefacts/browser-workspace")
endif()

# The load and crash tests start the real program with --serve.
if(TARGET test_shell AND TARGET nightloom)
  add_dependencies(test_shell nightloom)
  target_compile_definitions(test_shell PRIVATE NIGHTLOOM_BINARY="$<TARGET_FILE:nightloom>")
endif()
