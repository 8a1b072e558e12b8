include(GoogleTest)

set(PELLORA_SANDBOX ${CMAKE_SOURCE_DIR}/tests/support/sandbox)

# pellora_add_tests(LABEL <label> LIBS <libs...> [SANDBOX] [TIMEOUT <s>] [SERIAL])
# Each *_test.cpp in the calling folder becomes one executable; every gtest case
# becomes one ctest entry carrying the label. With SANDBOX, and always for files
# named *_sandbox_test.cpp, the executable (and its test discovery) runs inside
# tests/support/sandbox: private /var/pellora, /var/spool/pellora, /var/tmp,
# /run/pellora and loopback.
function(pellora_add_tests)
  cmake_parse_arguments(T "SANDBOX;SERIAL" "LABEL;TIMEOUT" "LIBS;EXCLUDE" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    if(name IN_LIST T_EXCLUDE)
      continue()
    endif()
    set(target ${T_LABEL}_${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
    target_compile_definitions(${target} PRIVATE
      PELLORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      PELLORA_BINARY_DIR="${CMAKE_BINARY_DIR}")
    set(props LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
    if(T_SERIAL)
      list(APPEND props RUN_SERIAL TRUE)
    endif()
    if(T_SANDBOX OR name MATCHES "_sandbox_test$")
      set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${PELLORA_SANDBOX})
    endif()
    gtest_discover_tests(${target}
      DISCOVERY_TIMEOUT 60
      PROPERTIES ${props})
  endforeach()
endfunction()

# pellora_library(<name> [LIBS <libs...>]): a static library of every *.cpp in the
# calling folder (an interface library while the folder has none yet).
function(pellora_library name)
  cmake_parse_arguments(L "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ${L_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${L_LIBS})
  endif()
endfunction()
