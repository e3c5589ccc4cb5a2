# The service's own modules share most of what their units instantiate (Asio's coroutine machinery,
# Beast's HTTP types, the JSON library); compiled a few units at a time, each of those is made once
# per batch instead of once per unit, which takes about a fifth off their compile time. Units that set
# their own options, and those marked SKIP_UNITY_BUILD_INCLUSION (Beast's WebSocket and TLS
# operations, heavy enough that batching them only lengthens the build's longest step), stay alone.
option(OVELIS_UNITY "Compile the service's modules and tools a few units at a time" ON)

function(ovelis_unity_build)
  if(NOT OVELIS_UNITY)
    return()
  endif()
  ovelis_targets_under(${PROJECT_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(srcdir ${t} SOURCE_DIR)
    if(NOT type STREQUAL "STATIC_LIBRARY" OR NOT srcdir MATCHES "^${PROJECT_SOURCE_DIR}/(src|tools)/")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    foreach(s IN LISTS sources)
      get_source_file_property(own ${s} TARGET_DIRECTORY ${t} COMPILE_OPTIONS)
      if(own)
        set_source_files_properties(${s} TARGET_DIRECTORY ${t} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
    set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
    # Every unit of a batch is the main file; GCC would otherwise warn about each anonymous type
    # as if it were declared in a header.
    target_compile_options(${t} PRIVATE -Wno-subobject-linkage)
  endforeach()
endfunction()
