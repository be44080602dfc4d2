# The command-line door to the dispatcher, checked from the outside: each
# entry runs `nightloom --invoke` and matches the printed answer. The
# application-data and temporary folders point into the build tree.
set(NIGHTLOOM_INVOKE_ENV
    "NIGHTLOOM_DATA_DIR=${CMAKE_CURRENT_BINARY_DIR}/invoke-data"
    "NIGHTLOOM_TMP_DIR=${CMAKE_CURRENT_BINARY_DIR}/invoke-tmp")

function(nightloom_invoke_test name command args expected)
  add_test(NAME invoke.${name} COMMAND nightloom --invoke ${command} ${args})
  set_tests_properties(invoke.${name} PROPERTIES
    ENVIRONMENT "${NIGHTLOOM_INVOKE_ENV}"
    PASS_REGULAR_EXPRESSION "${expected}")
endfunction()

nightloom_invoke_test(unknown_command Foo "{}" "^reject \"Command Foo not found\"\n$")
nightloom_invoke_test(wrong_case Cancel_job "{\"jobId\":\"x\"}" "^reject \"Command Cancel_job not found\"\n$")
nightloom_invoke_test(missing_key set_frame_selection "{\"sessionId\":\"s\",\"index\":0}"
  "^reject \"command set_frame_selection missing required key selected\"\n$")
nightloom_invoke_test(negative_index frame_preview "{\"sessionId\":\"s\",\"index\":-1,\"maxEdge\":9}"
  "^reject \"invalid args `index` for command `frame_preview`: invalid value: integer `-1`, expected u64\"\n$")
nightloom_invoke_test(edge_too_large frame_preview "{\"sessionId\":\"s\",\"index\":1,\"maxEdge\":5000000000}"
  "^reject \"invalid args `maxEdge` for command `frame_preview`: invalid value: integer `5000000000`, expected u32\"\n$")
nightloom_invoke_test(unknown_session frame_preview "{\"sessionId\":\"s\",\"index\":1,\"maxEdge\":9}"
  "^reject \"Unknown session.\"\n$")
nightloom_invoke_test(derotated_unknown_session stack_videos_derotated
  "{\"sessionId\":\"s\",\"paths\":[],\"options\":{}}"
  "^reject \"That session is no longer available.\"\n$")
nightloom_invoke_test(unknown_job cancel_job "{\"jobId\":\"x\"}" "^resolve false\n$")
nightloom_invoke_test(system_info system_info "" "^resolve {\"version\":\"[0-9.]+\",\"threads\":[1-9][0-9]*,\"platform\":\"linux\",\"arch\":\"[a-z0-9_]+\",\"enhanceService\":(true|false)}\n$")

# A duplicate key is refused by the reader before any command runs.
add_test(NAME invoke.duplicate_key COMMAND nightloom --invoke cancel_job "{\"jobId\":\"a\",\"jobId\":\"b\"}")
set_tests_properties(invoke.duplicate_key PROPERTIES
  ENVIRONMENT "${NIGHTLOOM_INVOKE_ENV}"
  WILL_FAIL TRUE)

# The shell's own commands answer from the command line too: those that need
# no window as under --serve, the file dialogs with what they need.
nightloom_invoke_test(page_settings page_settings "" "^resolve {\"reportsUrl\":\"[^\"]*\"}\n$")
nightloom_invoke_test(menu_labels set_menu_labels "{\"labels\":{\"help\":\"X\"}}" "^resolve null\n$")
nightloom_invoke_test(choose_open choose_open "{\"options\":{}}"
  "^reject \"The choose_open command shows a file dialog, so it needs the window or --serve.\"\n$")
