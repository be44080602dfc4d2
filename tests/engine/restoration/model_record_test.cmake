# Runs cmake/model_record.cmake on made-up model files: a matching record
# passes; a missing record, a wrong size and a wrong SHA-256 each stop with
# their sentence naming the file. Run as: cmake -DSOURCE=<repo> -DWORK=<dir> -P this file.
set(check ${SOURCE}/cmake/model_record.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/unet.nlun "NLUN0123456789")
file(SHA256 ${WORK}/unet.nlun sha)

function(expect label want_rc want_text)
  execute_process(COMMAND ${CMAKE_COMMAND} -DMODEL=${WORK}/unet.nlun -P ${check}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE "\n" " " all "${out}${err}")
  string(REGEX REPLACE " +" " " all "${all}")
  if((want_rc EQUAL 0 AND NOT rc EQUAL 0) OR (NOT want_rc EQUAL 0 AND rc EQUAL 0))
    message(FATAL_ERROR "${label}: exit ${rc}: ${all}")
  endif()
  string(FIND "${all}" "${want_text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${label}: expected \"${want_text}\" in: ${all}")
  endif()
  message("${label}: ok")
endfunction()

expect("no record" 1 "unet.nlun has no record unet.json beside it: a packed model needs its training record")
file(WRITE ${WORK}/unet.json "{\"size\": 14, \"sha256\": \"${sha}\", \"seed\": 1}")
expect("matching record" 0 "record matches")
file(WRITE ${WORK}/unet.json "{\"size\": 15, \"sha256\": \"${sha}\"}")
expect("wrong size" 1 "unet.nlun holds 14 bytes, its record unet.json says 15")
file(WRITE ${WORK}/unet.json "{\"size\": 14, \"sha256\": \"00${sha}\"}")
expect("wrong hash" 1 "unet.nlun does not match its record unet.json: SHA-256 ${sha}, recorded 00${sha}")
file(WRITE ${WORK}/unet.json "{\"size\": 14}")
expect("no hash" 1 "unet.nlun's record unet.json does not give its size and sha256")
file(REMOVE_RECURSE ${WORK})
