# Unity builds (CMAKE_UNITY_BUILD, which scripts/build sets for CI's sanitizer and optimised
# builds): the files of a target are compiled a few at a time as one, so the headers they
# share are parsed and their templates made once per batch, not once per file; there the
# test files of a folder and runner make one target (PELLORA_TEST_BATCHES). A file
# whose own names clash with another file's of its target (helpers of the same name in
# anonymous namespaces, a using-declaration beside a namespace's own name), or that g++
# warns about once it is not the main file (-Wsubobject-linkage), is compiled alone:
# listed here, by its path from the top. A listed file that is gone stops the
# configuration, so the list never outlives its files.
set(PELLORA_UNITY_ALONE
  Source/Platform/ProcessRunner.cpp
  Source/PelloraHelper/PelloraHelper/PelloraManagerRequests.cpp
  Source/pellorad/pellorad/HttpServer/WebServer.cpp
  tests/fuzz/SeedsStrings.cpp
  tests/fuzz/SeedsWorkstation.cpp
  tests/addons/pde/tallyplate_test.cpp
  tests/backend/backend_program_test.cpp
  tests/common/log_test.cpp
  tests/common/safe_bind_sandbox_test.cpp
  tests/daemon/install_from_server_bytes_test.cpp
  tests/daemon/server_facade_test.cpp
  tests/daemon/web_service_keychain_sandbox_test.cpp
  tests/daemon/web_service_sandbox_test.cpp
  tests/e2e/handover_test.cpp
  tests/e2e/road_crash_test.cpp
  tests/e2e/server_pushes_test.cpp
  tests/platform/run_loop_test.cpp
  tests/shell/shell_packages_sandbox_test.cpp
  tests/shell/shell_queues_sandbox_test.cpp
  tests/shell/shell_server_queues_sandbox_test.cpp
  tests/trans/ctqp_message_test.cpp
  tests/trans/ctrans_test.cpp
  tests/trans/pushes_and_counters_test.cpp
  tests/trans/ticket_parsing_test.cpp
)

# Called at the end of the top CMakeLists.txt, once every folder is known: a file's
# property is set in the nearest folder above it with a CMakeLists.txt, where its target
# is made (when this build has that folder: the optimised build has no fuzz targets).
function(pellora_unity_alone)
  set(folders ${CMAKE_SOURCE_DIR})
  set(pending ${CMAKE_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending current)
    get_property(subfolders DIRECTORY ${current} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
    list(APPEND pending ${subfolders})
  endwhile()
  foreach(file ${PELLORA_UNITY_ALONE})
    set(path ${CMAKE_SOURCE_DIR}/${file})
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "cmake/UnityBuild.cmake lists ${file}, which is gone")
    endif()
    get_filename_component(folder ${path} DIRECTORY)
    while(NOT EXISTS ${folder}/CMakeLists.txt)
      get_filename_component(folder ${folder} DIRECTORY)
    endwhile()
    if(folder IN_LIST folders)
      set_source_files_properties(${path} DIRECTORY ${folder} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
