# Runs the README's host example on a sample reply against the private test server.
execute_process(COMMAND ${EMULATOR} ${EXAMPLE} $ENV{ORLO_DB_SOCKET} $ENV{ORLO_DB_USER}
  INPUT_FILE ${REPLY} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out MATCHES "stored period 21")
  message(FATAL_ERROR "example failed (${rc}): ${out} ${err}")
endif()
