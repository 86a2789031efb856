# acquire's refusals, run by ctest: a capture longer than the aided search
# integrates, and a drift the receiver cannot have, each get a message that
# says what is wrong. Arguments: -DACQUIRE=<tool> -DDIR=<scratch folder>.
file(MAKE_DIRECTORY ${DIR})
set(capture ${DIR}/long_capture.bin)
# 8208 ms of 2-bit samples (512 bytes a millisecond).
string(REPEAT "Z" 512 ms)
string(REPEAT "${ms}" 8208 bytes)
file(WRITE ${capture} "${bytes}")

function(expect_refusal pattern)
  execute_process(COMMAND ${ACQUIRE} ${capture} --bits 2 ${ARGN} RESULT_VARIABLE rc ERROR_VARIABLE err
                  OUTPUT_QUIET)
  if(rc EQUAL 0 OR NOT err MATCHES "${pattern}")
    message(FATAL_ERROR "acquire ${ARGN}: exit ${rc}, said: ${err}")
  endif()
endfunction()

expect_refusal("holds 8208 ms; the search integrates at most 8192 ms: give --ms" --prn 1:0)
expect_refusal("holds 8208 ms; the search integrates at most 8192 ms" --ms 9000 --prn 1:0)
expect_refusal("drift of nan ppm is outside" --drift nan)
expect_refusal("drift of inf ppm is outside" --drift inf --prn 1:0)
expect_refusal("drift of 1e\\+09 ppm is outside" --drift 1e9)
