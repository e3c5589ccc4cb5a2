# One CTest test per GoogleTest suite ("Suite.*") instead of one per case: each test is a process
# of a sanitized program, whose start costs about 0.3 s, and a suite's cases are usually a few
# seconds together, so the suite is the unit that keeps both cores busy without paying a start per
# case. The suites are listed when CTest runs, like gtest_discover_tests' PRE_TEST mode; GoogleTest's
# own output still names each failing case.
#
# Suites named in `slow` (those that wait out real limits of many seconds) are started first, so
# that on a fresh build, with no timings recorded yet, they do not run alone at the end.
function(ovelis_discover_suites target slow)
  set(env "OVELIS_BIN_DIR=${CMAKE_BINARY_DIR}/bin;OVELIS_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  # A cross build's programs are listed and run through its emulator (wine).
  set(run "")
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    set(run "\"${CMAKE_CROSSCOMPILING_EMULATOR}\" ")
  endif()
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  file(GENERATE OUTPUT "${script}" CONTENT "
set(slow \"${slow}\")
set(exe \"$<TARGET_FILE:${target}>\")
if(NOT EXISTS \"\${exe}\")
  add_test(${target}_NOT_BUILT ${run}\"\${exe}\")
  return()
endif()
execute_process(COMMAND ${run}\"\${exe}\" --gtest_list_tests OUTPUT_VARIABLE listing RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  add_test(${target}_LIST_FAILED ${run}\"\${exe}\" --gtest_list_tests)
  return()
endif()
string(REPLACE \"\\n\" \";\" lines \"\${listing}\")
foreach(line IN LISTS lines)
  if(line MATCHES \"^([A-Za-z0-9_/]+)\\\\.\")
    set(suite \"\${CMAKE_MATCH_1}\")
    add_test(\"\${suite}\" ${run}\"\${exe}\" \"--gtest_filter=\${suite}.*\")
    set_tests_properties(\"\${suite}\" PROPERTIES ENVIRONMENT \"${env}\" TIMEOUT 600)
    list(FIND slow \"\${suite}\" at)
    if(at GREATER -1)
      set_tests_properties(\"\${suite}\" PROPERTIES COST 1000)
    endif()
  endif()
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
