# The packed-model record check (cmake/model_record.cmake) on made-up files.
add_test(NAME model_record_check
         COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/model_record_check
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/engine/restoration/model_record_test.cmake)
# The training tools' tests and the golden cross-check of their torch mirror
# against the program's evaluation. Needs python3-torch, which developer
# machines have and CI does not: without it the entry reports itself skipped.
# Debian's python3-torch installs for the system interpreter, which is
# preferred over any other python3 on the PATH.
find_program(NIGHTLOOM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(NIGHTLOOM_PYTHON3 python3)
if(TARGET test_engine AND NIGHTLOOM_PYTHON3)
  add_test(NAME train_golden_check
           COMMAND ${NIGHTLOOM_PYTHON3} ${PROJECT_SOURCE_DIR}/tools/train/tests/golden_ctest.py
                   --test-engine $<TARGET_FILE:test_engine>)
  set_tests_properties(train_golden_check PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900)
endif()
