# cmake -DEMULATOR=... -DPROGRAM=exit_with.exe -P check_exit_code.cmake
cmake_minimum_required(VERSION 3.25)
foreach(code 0 7 200)
  execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${code} RESULT_VARIABLE got TIMEOUT 60)
  if(NOT got STREQUAL "${code}")
    message(FATAL_ERROR "${PROGRAM} ${code} under ${EMULATOR} exited with '${got}', expected ${code}")
  endif()
endforeach()
