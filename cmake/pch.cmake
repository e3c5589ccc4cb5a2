# Each unit of the sanitized build spends about a fifth of its time parsing the same library
# headers (Asio, Beast's core, the JSON library, GoogleTest). With GCC they are parsed once into
# a precompiled header that every C++ target reuses: one for the service and its tools, one with
# GoogleTest for the tests. Targets compiled with other optimisation flags (the image code) and
# units that set their own are left to parse as usual, since GCC refuses a header precompiled
# under other options.
option(OVELIS_PCH "Precompile the common library headers once (GCC)" ON)

# Every target defined under `dir`, its subdirectories included.
function(ovelis_targets_under dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    ovelis_targets_under(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(ovelis_precompile_headers)
  if(NOT OVELIS_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  # Project-wide definitions, so every unit sees the library headers configured alike.
  add_library(ovelis_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(ovelis_pch PRIVATE ovelis_asio nlohmann_json::nlohmann_json)
  target_precompile_headers(ovelis_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch.h)
  if(TARGET GTest::gtest)
    add_library(ovelis_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
    target_link_libraries(ovelis_test_pch PRIVATE ovelis_asio nlohmann_json::nlohmann_json GTest::gtest)
    target_precompile_headers(ovelis_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch_tests.h)
    target_compile_options(ovelis_test_pch PRIVATE ${OVELIS_TEST_COMPILE_OPTIONS})
  endif()
  get_property(skip GLOBAL PROPERTY OVELIS_OWN_OPTIMISATION)
  ovelis_targets_under(${PROJECT_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$" OR t IN_LIST skip OR t MATCHES "^ovelis_(test_)?pch$"
       OR t STREQUAL "ovelis_asio")
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    if(TARGET ovelis_test_pch AND dir MATCHES "^${PROJECT_SOURCE_DIR}/tests")
      target_precompile_headers(${t} REUSE_FROM ovelis_test_pch)
    else()
      target_precompile_headers(${t} REUSE_FROM ovelis_pch)
    endif()
  endforeach()
endfunction()
