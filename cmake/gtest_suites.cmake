# Writes the CTest entries of one GoogleTest program, one entry per test
# suite, named "<folder>.<Suite>" and running "--gtest_filter=<Suite>.*".
# Run after each build of the program (see tests/CMakeLists.txt):
#   cmake -D PROGRAM=<file> -D FOLDER=<name> -D OUT=<file.cmake> -D SOURCE_DIR=<dir> -P gtest_suites.cmake
#
# A whole suite runs in one process: its tests share what the process sets
# up once (a stacked session, a stitched mosaic), and the program's start-up
# (its shared libraries) is paid once a suite rather than once a test.
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc TIMEOUT 120)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${rc}):\n${listing}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  ([^ #]+)" AND suite)
    # A suite whose every test is disabled runs nothing: no entry.
    if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_" AND NOT suite MATCHES "^DISABLED_")
      list(APPEND suites "${suite}")
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES suites)
set(content "")
foreach(s IN LISTS suites)
  string(APPEND content
    "add_test([=[${FOLDER}.${s}]=] [==[${PROGRAM}]==] [=[--gtest_filter=${s}.*]=])\n"
    # A filter that selects nothing passes in silence: a renamed suite fails instead.
    "set_tests_properties([=[${FOLDER}.${s}]=] PROPERTIES ENVIRONMENT [=[NIGHTLOOM_SOURCE_DIR=${SOURCE_DIR}]=] "
    "TIMEOUT 1500 FAIL_REGULAR_EXPRESSION [=[\\] 0 tests from]=])\n")
endforeach()
file(WRITE "${OUT}" "${content}")
