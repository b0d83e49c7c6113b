# Runs the README's host example on a sample reply against the private test server and
# checks both what it prints and the rows it leaves.
find_program(MARIADB NAMES mariadb mysql REQUIRED)
set(client ${MARIADB} --no-defaults --socket=$ENV{ORLO_DB_SOCKET} --user=$ENV{ORLO_DB_USER} --batch --skip-column-names)
execute_process(COMMAND ${client} -e "DELETE FROM ORLO_DB.PeakValleyConfig WHERE pvcId IN (21, 22, 23)"
  COMMAND_ERROR_IS_FATAL ANY)

execute_process(COMMAND ${EMULATOR} ${EXAMPLE} $ENV{ORLO_DB_SOCKET} $ENV{ORLO_DB_USER}
  INPUT_FILE ${REPLY} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "stored period 21\nstored period 22\nstored period 23\n")
  message(FATAL_ERROR "example failed (${rc}): ${out} ${err}")
endif()

execute_process(COMMAND ${client} -e
  "SELECT pvcId, appId, startTime, endTime, timeType FROM ORLO_DB.PeakValleyConfig WHERE pvcId IN (21, 22, 23) ORDER BY pvcId"
  OUTPUT_VARIABLE rows COMMAND_ERROR_IS_FATAL ANY)
set(expected "21\t3\t07:00:00\t09:30:00\t1\n22\t3\t17:00:00\t19:30:00\t1\n23\t3\t10:00:00\t16:00:00\t2\n")
if(NOT rows STREQUAL expected)
  message(FATAL_ERROR "the example left these rows:\n${rows}expected:\n${expected}")
endif()
