include(GoogleTest)
# Tests are listed when ctest runs, not when they are built: a build runs no test program,
# and most tests run inside the sandbox, which needs privileges a build must not ask for.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

set(PELLORA_SANDBOX ${CMAKE_SOURCE_DIR}/tests/support/sandbox)

# pellora_test_runner(<target> <runner>): the tests of <target> run through <runner> (the
# sandbox or a variant of it); listing them does not (cmake/list-or-run).
function(pellora_test_runner target runner)
  set_target_properties(${target} PROPERTIES
    CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/cmake/list-or-run;${runner}")
endfunction()

# With clang, every test executable uses one precompiled header, made by the tiny program
# pellora_test_pch (gtest, gmock and the standard headers tests use most). Reuse needs the
# same compile flags in every test; definitions a test gets from its libraries do not
# touch these headers and may differ. g++ 12 leaves it out: its precompiled headers lose
# the system-header status of libstdc++, so its known false -Warray-bounds reports inside
# std::string would fail the build, and at -O2 they save little.
set(PELLORA_TEST_PCH_HEADERS
  <gmock/gmock.h> <gtest/gtest.h> <boost/variant.hpp>
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem>
  <fstream> <functional> <future> <map> <memory> <mutex> <optional> <sstream> <string>
  <thread> <vector>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(PELLORA_TEST_PCH ON)
else()
  set(PELLORA_TEST_PCH OFF)
endif()

# What every test executable links and is compiled with.
function(pellora_test_base target)
  target_link_libraries(${target} PRIVATE GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${target} PRIVATE
    PELLORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    PELLORA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(PELLORA_SANITIZE)
    # A test's own code needs no optimising (the libraries under test keep -O1), and at
    # -O0 a sanitised test compiles in less than half the time.
    target_compile_options(${target} PRIVATE -O0)
  endif()
  if(NOT PELLORA_TEST_PCH)
    return()
  endif()
  # libsecret's flags bring -pthread to some tests; the precompiled header needs it in all.
  target_compile_options(${target} PRIVATE -pthread)
  if(target STREQUAL "pellora_test_pch")
    target_precompile_headers(${target} PRIVATE ${PELLORA_TEST_PCH_HEADERS})
  else()
    target_precompile_headers(${target} REUSE_FROM pellora_test_pch)
  endif()
endfunction()

function(pellora_make_test_pch)
  if(TARGET pellora_test_pch OR NOT PELLORA_TEST_PCH)
    return()
  endif()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pellora_test_pch.cpp
    CONTENT "// Only the precompiled header of the tests is made from this file.\n")
  add_executable(pellora_test_pch ${CMAKE_BINARY_DIR}/pellora_test_pch.cpp)
  pellora_test_base(pellora_test_pch)
endfunction()

option(PELLORA_TEST_BATCHES
  "One test executable per folder and runner, not per file (pellora_add_tests)" OFF)

# pellora_add_tests(LABEL <label> LIBS <libs...> [SANDBOX] [TIMEOUT <s>] [SERIAL] [EXCLUDE <names...>])
# Each *_test.cpp in the calling folder becomes one executable (in CI's builds, the files
# of a runner share one: pellora_test_files); every gtest case becomes one ctest entry
# carrying the label. With SANDBOX, and always for files named *_sandbox_test.cpp, the
# executable runs inside tests/support/sandbox: private /var/pellora, /var/spool/pellora,
# /var/tmp, /run/pellora and loopback.
function(pellora_add_tests)
  cmake_parse_arguments(T "SANDBOX;SERIAL" "LABEL;TIMEOUT" "LIBS;EXCLUDE" ${ARGN})
  if(NOT T_TIMEOUT)
    # A hang guard, not a speed goal: the TLS-identity tests run openssl and rebuild a
    # trust store, which takes about a minute on a busy 2-core machine under the sanitizers.
    set(T_TIMEOUT 300)
  endif()
  set(common LIBS ${T_LIBS} LABEL ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  if(T_SERIAL)
    list(APPEND common SERIAL)
  endif()
  set(sandbox "")
  if(T_SANDBOX)
    set(sandbox SANDBOX)
  endif()
  pellora_test_files(${T_LABEL} targets ${sandbox} EXCLUDE ${T_EXCLUDE})
  foreach(target ${targets})
    pellora_add_test_executable(${target} ${${target}_RUNNER} SOURCES ${${target}_SOURCES} ${common})
  endforeach()
endfunction()

# pellora_test_files(<prefix> <out> [SANDBOX] [EXCLUDE <names...>] [BATCH <batch>]): the
# test executables of the calling folder's *_test.cpp files. Sets <out> to their targets
# and, for each target, <target>_SOURCES and <target>_RUNNER (overlay for
# *_overlay_test.cpp, sandbox for *_sandbox_test.cpp or all with SANDBOX, else plain).
# File by file, <prefix>_<name> holds <name>.cpp. With PELLORA_TEST_BATCHES (CI's builds)
# the files of one runner make one executable, <prefix>_<runner>_tests
# (<batch>_<runner>_tests with BATCH), compiled a few files at a time as one
# (cmake/UnityBuild.cmake), so a test file is parsed and linked with its neighbours, not
# alone; every gtest case is still its own ctest entry of the same name, in a process of
# its own. A file that cannot share an executable keeps its own (pellora_test_file_fits).
# pellora_test_target names the executable that holds a file's tests.
function(pellora_test_files prefix out)
  cmake_parse_arguments(F "SANDBOX" "BATCH" "EXCLUDE" ${ARGN})
  if(NOT F_BATCH)
    set(F_BATCH ${prefix})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(targets "")
  foreach(runner plain sandbox overlay)
    set(batch_${runner}_suites "")
    set(batch_${runner}_fixture_suites "")
  endforeach()
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    if(name IN_LIST F_EXCLUDE)
      continue()
    endif()
    if(name MATCHES "_overlay_test$")
      set(runner overlay)
    elseif(F_SANDBOX OR name MATCHES "_sandbox_test$")
      set(runner sandbox)
    else()
      set(runner plain)
    endif()
    set(alone TRUE)
    if(PELLORA_TEST_BATCHES)
      pellora_test_file_fits(${src} ${runner} alone)
    endif()
    if(NOT alone)
      set(target ${F_BATCH}_${runner}_tests)
    else()
      set(target ${prefix}_${name})
    endif()
    if(NOT target IN_LIST targets)
      list(APPEND targets ${target})
      set(${target}_SOURCES "")
      set(${target}_RUNNER ${runner} PARENT_SCOPE)
    endif()
    list(APPEND ${target}_SOURCES ${src})
    set_property(GLOBAL PROPERTY PELLORA_TEST_TARGET_${prefix}_${name} ${target})
  endforeach()
  foreach(target ${targets})
    set(${target}_SOURCES ${${target}_SOURCES} PARENT_SCOPE)
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# pellora_test_file_fits(<file> <runner> <alone>): sets <alone> when <file> must keep an
# executable of its own rather than join its runner's batch in the calling function, whose
# variables batch_<runner>_suites and batch_<runner>_fixture_suites it keeps up to date:
# - it replaces the global operator new or delete (to count allocations), which would
#   replace them for every test beside it;
# - it names a test suite another file of the batch names too, one of them with a fixture
#   (TEST_F, TYPED_TEST): two fixtures of the same name in anonymous namespaces are two
#   classes, and gtest fails every test of a suite that has two.
function(pellora_test_file_fits file runner alone)
  file(READ ${file} text)
  if(text MATCHES "operator (new|delete)")
    set(${alone} TRUE PARENT_SCOPE)
    return()
  endif()
  set(suites "")
  set(fixture_suites "")
  string(REGEX MATCHALL "(TEST|TEST_F|TYPED_TEST)\\([ \t\r\n]*[A-Za-z0-9_]+" uses "${text}")
  foreach(use ${uses})
    string(REGEX REPLACE "^([A-Z_]+)\\([ \t\r\n]*" "" suite "${use}")
    list(APPEND suites ${suite})
    if(NOT use MATCHES "^TEST\\(")
      list(APPEND fixture_suites ${suite})
    endif()
  endforeach()
  foreach(suite ${suites})
    if(suite IN_LIST batch_${runner}_fixture_suites)
      set(${alone} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  foreach(suite ${fixture_suites})
    if(suite IN_LIST batch_${runner}_suites)
      set(${alone} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  list(APPEND batch_${runner}_suites ${suites})
  list(APPEND batch_${runner}_fixture_suites ${fixture_suites})
  set(batch_${runner}_suites ${batch_${runner}_suites} PARENT_SCOPE)
  set(batch_${runner}_fixture_suites ${batch_${runner}_fixture_suites} PARENT_SCOPE)
  set(${alone} FALSE PARENT_SCOPE)
endfunction()

# pellora_add_test_executable(<target> <runner> SOURCES <files...> LIBS <libs...> LABEL <label>
#   TIMEOUT <s> [SERIAL]): one test executable of pellora_add_tests, run through <runner>
# (plain, sandbox or overlay).
function(pellora_add_test_executable target runner)
  cmake_parse_arguments(E "SERIAL" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${E_SOURCES})
  target_link_libraries(${target} PRIVATE ${E_LIBS})
  pellora_make_test_pch()
  pellora_test_base(${target})
  set(props LABELS ${E_LABEL} TIMEOUT ${E_TIMEOUT})
  if(E_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(runner STREQUAL "overlay")
    # dpkg installs for real there: a throw-away overlay of the system inside the sandbox.
    pellora_test_runner(${target} ${PELLORA_SANDBOX}-overlay-root)
  elseif(runner STREQUAL "sandbox")
    pellora_test_runner(${target} ${PELLORA_SANDBOX})
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

# pellora_test_target(<out> <prefix>_<name> [OPTIONAL]): sets <out> to the executable holding
# the tests of <name>.cpp (pellora_test_files, pellora_add_tests' prefix being its label):
# <prefix>_<name> file by file, the executable of its runner in a batched build. Unknown
# names stop the configuration, unless OPTIONAL (then <out> is empty).
function(pellora_test_target out test)
  cmake_parse_arguments(P "OPTIONAL" "" "" ${ARGN})
  get_property(target GLOBAL PROPERTY PELLORA_TEST_TARGET_${test})
  if(NOT target AND NOT P_OPTIONAL)
    message(FATAL_ERROR "pellora_test_target: no test ${test}")
  endif()
  set(${out} "${target}" PARENT_SCOPE)
endfunction()

# pellora_headers(<target> <as> [FOLDER <folder>] [FILES_ONLY])
# Makes the headers of <folder> (default: the calling folder) includable as "<as>/<File>.h"
# by <target> and by whatever links it, and nothing else of the tree: the include folder
# is a folder of the build holding only a link named <as>. So a program can include only
# what it links. FILES_ONLY links the folder's own files one by one, for a folder that
# holds another library in a sub-folder (Source/Common holds Common/Client).
function(pellora_headers target as)
  cmake_parse_arguments(H "FILES_ONLY" "FOLDER" "" ${ARGN})
  if(NOT H_FOLDER)
    set(H_FOLDER ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${root})
  if(H_FILES_ONLY)
    file(MAKE_DIRECTORY ${root}/${as})
    file(GLOB headers CONFIGURE_DEPENDS ${H_FOLDER}/*.h)
    foreach(header ${headers})
      get_filename_component(name ${header} NAME)
      file(CREATE_LINK ${header} ${root}/${as}/${name} SYMBOLIC)
    endforeach()
  else()
    get_filename_component(parent ${root}/${as} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${H_FOLDER} ${root}/${as} SYMBOLIC)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# Tests, fixtures and benchmarks include any file of tests/ by its path from the top
# ("tests/support/testutil/Polling.h", "tests/daemon/HeldJobsFixture.h"): every target
# of the calling folder and below gets a build folder holding only the link "tests".
function(pellora_include_tests_tree)
  set(root ${CMAKE_BINARY_DIR}/include/tests_tree)
  if(NOT EXISTS ${root}/tests)
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/tests ${root}/tests SYMBOLIC)
  endif()
  include_directories(${root})
endfunction()

# pellora_library(<name> [HEADERS <as> [FILES_ONLY]] [LIBS <libs...>] [PCH <kind>]): a static
# library of every *.cpp in the calling folder (an interface library while the folder has
# none yet); with HEADERS, its headers are included as "<as>/<File>.h" (see
# pellora_headers); PCH names the kind of its precompiled header (lib or qt_lib, see
# pellora_precompiled_header).
function(pellora_library name)
  cmake_parse_arguments(L "FILES_ONLY" "HEADERS;PCH" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ${L_LIBS})
    if(L_PCH)
      pellora_precompiled_header(${name} ${L_PCH})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${L_LIBS})
  endif()
  if(L_HEADERS)
    if(L_FILES_ONLY)
      pellora_headers(${name} ${L_HEADERS} FILES_ONLY)
    else()
      pellora_headers(${name} ${L_HEADERS})
    endif()
  endif()
endfunction()

# Precompiled headers of the libraries and the Qt code (clang only, as the tests' above).
# Parsing the standard library, Boost's variant and Qt's headers makes a good part of
# every file's compile time. A precompiled header serves only files compiled with the
# same code-generation flags (optimisation, PIC or PIE, visibility, threads, sanitizer
# coverage), so there is one per kind, each made by a tiny target of its own: the
# libraries (lib), the Qt libraries (qt_lib: tray application layers, dialog host), the
# Qt plug-ins (qt_plugin: hidden visibility) and the Qt tests (qt_test: gtest and QtTest
# too). Whoever makes a target names its kind (pellora_library's PCH, or
# pellora_precompiled_header right after the target is made). Programs (a main file or
# two) and the libraries with hidden visibility and no Qt are left as they are.
set(PELLORA_LIB_PCH_HEADERS <boost/variant.hpp>
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque> <filesystem>
  <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <thread>
  <unordered_map> <vector>)
set(PELLORA_QT_PCH_HEADERS <QtWidgets/QtWidgets> ${PELLORA_LIB_PCH_HEADERS})
set(PELLORA_QT_TEST_PCH_HEADERS ${PELLORA_QT_PCH_HEADERS} <QtTest/QtTest> <gmock/gmock.h> <gtest/gtest.h>)

# The tiny target that makes the precompiled header of one kind: lib, qt_lib, qt_plugin
# or qt_test.
function(pellora_make_kind_pch kind)
  set(name pellora_${kind}_pch)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/${name}.cpp
    CONTENT "// Only a precompiled header is made from this file.\n")
  if(kind STREQUAL "qt_test")
    add_executable(${name} ${CMAKE_BINARY_DIR}/${name}.cpp)
    # QtTest's headers without its definitions: those name each test's own folders, and a
    # macro defined otherwise than in the precompiled header stops the compile.
    target_link_libraries(${name} PRIVATE Qt6::Widgets GTest::gmock GTest::gtest_main)
    target_include_directories(${name} SYSTEM PRIVATE $<TARGET_PROPERTY:Qt6::Test,INTERFACE_INCLUDE_DIRECTORIES>)
    target_precompile_headers(${name} PRIVATE ${PELLORA_QT_TEST_PCH_HEADERS})
    if(PELLORA_SANITIZE)
      target_compile_options(${name} PRIVATE -O0)
    endif()
  else()
    add_library(${name} STATIC ${CMAKE_BINARY_DIR}/${name}.cpp)
    if(kind STREQUAL "lib")
      target_link_libraries(${name} PRIVATE Boost::boost)
      target_precompile_headers(${name} PRIVATE ${PELLORA_LIB_PCH_HEADERS})
    else()
      target_link_libraries(${name} PRIVATE Qt6::Widgets)
      target_precompile_headers(${name} PRIVATE ${PELLORA_QT_PCH_HEADERS})
    endif()
    if(kind STREQUAL "qt_plugin")
      set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    endif()
  endif()
  target_compile_options(${name} PRIVATE -pthread)
endfunction()

# pellora_precompiled_header(<target> <kind>): <target> compiles with the precompiled header
# of <kind> (lib, qt_lib, qt_plugin or qt_test), with the flags that must match the
# header's: threads everywhere, and -O0 for the sanitised Qt tests (as pellora_test_base
# gives the other tests).
function(pellora_precompiled_header target kind)
  if(NOT kind MATCHES "^(lib|qt_lib|qt_plugin|qt_test)$")
    message(FATAL_ERROR "pellora_precompiled_header: no kind \"${kind}\" (lib, qt_lib, qt_plugin, qt_test)")
  endif()
  if(NOT PELLORA_TEST_PCH)
    return()
  endif()
  if(kind STREQUAL "qt_test" AND PELLORA_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  target_compile_options(${target} PRIVATE -pthread)
  target_precompile_headers(${target} REUSE_FROM pellora_${kind}_pch)
endfunction()

# The header makers live here, at the top, where no folder's own settings reach them. A
# maker is built only when a target of its kind is.
if(PELLORA_TEST_PCH)
  find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
  set(_kinds lib qt_lib qt_plugin)
  if(PELLORA_TESTS)
    list(APPEND _kinds qt_test)
  endif()
  foreach(_kind ${_kinds})
    pellora_make_kind_pch(${_kind})
    set_target_properties(pellora_${_kind}_pch PROPERTIES EXCLUDE_FROM_ALL ON)
  endforeach()
endif()

# Sets <out> to the first name matching <regex> in the link closure of <target> (what it
# links, directly or through other targets), or to "" when none does.
function(pellora_find_link target regex out)
  set(pending ${target})
  set(seen "")
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    if(current MATCHES "${regex}")
      set(${out} ${current} PARENT_SCOPE)
      return()
    endif()
    if(NOT TARGET ${current})
      continue()
    endif()
    get_target_property(aliased ${current} ALIASED_TARGET)
    if(aliased)
      list(APPEND pending ${aliased})
    endif()
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(links ${current} ${property})
      if(links)
        foreach(link ${links})
          # $<LINK_ONLY:x> and other wrappers name their target inside.
          string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
          list(APPEND pending ${link})
        endforeach()
      endif()
    endforeach()
  endwhile()
  set(${out} "" PARENT_SCOPE)
endfunction()
