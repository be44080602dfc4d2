# The record of a packed learned model: data/models/<stem>.json beside the
# file, written by the training tools (tools/train). It must exist, be JSON,
# and name the file's exact size ("size", bytes) and SHA-256 ("sha256", lower
# hex); anything else stops the configuration with a sentence naming the
# file, so no model without its provenance is packed.
#
# nightloom_check_model_record(<model path> <shown name> <result var>)
# sets <result var> to "" when the record matches, else to the sentence.
#
# Script mode, for tests: cmake -DMODEL=<path> -P model_record.cmake prints
# the sentence and fails, or prints "record matches".
function(nightloom_check_model_record model shown out)
  get_filename_component(dir ${model} DIRECTORY)
  get_filename_component(stem ${model} NAME_WLE)
  set(record ${dir}/${stem}.json)
  if(NOT EXISTS ${record})
    set(${out} "${shown} has no record ${stem}.json beside it: a packed model needs its training record" PARENT_SCOPE)
    return()
  endif()
  file(READ ${record} text)
  string(JSON want_size ERROR_VARIABLE size_error GET "${text}" size)
  string(JSON want_sha ERROR_VARIABLE sha_error GET "${text}" sha256)
  if(size_error OR sha_error)
    set(${out} "${shown}'s record ${stem}.json does not give its size and sha256" PARENT_SCOPE)
    return()
  endif()
  file(SIZE ${model} found_size)
  file(SHA256 ${model} found_sha)
  string(TOLOWER "${want_sha}" want_sha)
  if(NOT found_size EQUAL want_size)
    set(${out} "${shown} holds ${found_size} bytes, its record ${stem}.json says ${want_size}" PARENT_SCOPE)
  elseif(NOT found_sha STREQUAL want_sha)
    set(${out} "${shown} does not match its record ${stem}.json: SHA-256 ${found_sha}, recorded ${want_sha}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE AND DEFINED MODEL)
  get_filename_component(shown ${MODEL} NAME)
  nightloom_check_model_record(${MODEL} ${shown} sentence)
  if(sentence)
    message(FATAL_ERROR "${sentence}")
  endif()
  message("record matches")
endif()
