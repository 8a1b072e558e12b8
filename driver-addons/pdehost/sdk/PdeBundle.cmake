# pde_bundle(<Name> [FRAMEWORK_SOURCES]): the print-dialog plug-in <Name> from the *.cpp
# and *.ui of the calling folder, as the bundle <build>/lib/pde/<Name>.plugin/ holding
# <Name>.so and the folder's Resources/; installed under /usr/lib/pellora/pde/.
# A bundle exports only PdeCreatePlugin (hidden visibility and a version script) and
# carries its own copy of the interface code, the panel framework and the strings-table
# reader: no library of another program is linked.
find_package(Qt6 REQUIRED COMPONENTS Widgets)

set(PDE_SDK_DIR ${CMAKE_CURRENT_LIST_DIR})

# The plug-ins include the interface as "driver-addons/pdehost/sdk/<File>.h" and the
# strings-table reader and its UTF-8 helpers by their own names; this folder holds links
# to exactly those.
set(PDE_SDK_INCLUDE ${CMAKE_BINARY_DIR}/include/pde_sdk)
if(NOT TARGET pde_strings_reader)
  file(REMOVE_RECURSE ${PDE_SDK_INCLUDE})
  file(MAKE_DIRECTORY ${PDE_SDK_INCLUDE}/driver-addons/pdehost ${PDE_SDK_INCLUDE}/Common)
  file(CREATE_LINK ${PDE_SDK_DIR} ${PDE_SDK_INCLUDE}/driver-addons/pdehost/sdk SYMBOLIC)
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/Source/Common/StringsFile.h ${PDE_SDK_INCLUDE}/Common/StringsFile.h SYMBOLIC)
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/Source/Common/Utf8.h ${PDE_SDK_INCLUDE}/Common/Utf8.h SYMBOLIC)

  # The common runtime's strings-table reader and the few helpers it uses, compiled again for
  # the plug-ins (position independent, hidden). A static library: a bundle takes only
  # the objects it needs.
  add_library(pde_strings_reader STATIC
    ${CMAKE_SOURCE_DIR}/Source/Common/StringsFile.cpp
    ${CMAKE_SOURCE_DIR}/Source/Common/PropertyList.cpp
    ${CMAKE_SOURCE_DIR}/Source/Common/Utf8.cpp
    ${CMAKE_SOURCE_DIR}/Source/Platform/FdIo.cpp)
  target_include_directories(pde_strings_reader PRIVATE
    $<TARGET_PROPERTY:pellora_common,INTERFACE_INCLUDE_DIRECTORIES>
    $<TARGET_PROPERTY:pellora_platform,INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(pde_strings_reader PUBLIC PkgConfig::PLIST PRIVATE Boost::boost)
  set_target_properties(pde_strings_reader PROPERTIES
    POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

  # The interface and framework for the host and the tests.
  add_library(pde_sdk INTERFACE)
  target_include_directories(pde_sdk INTERFACE ${PDE_SDK_INCLUDE})
  target_link_libraries(pde_sdk INTERFACE Qt6::Widgets Cups::Cups)
  # CUPS marks its PPD API deprecated; the printer descriptions' vendor keywords and
  # *UIConstraints have no other reader.
  target_compile_options(pde_sdk INTERFACE -Wno-deprecated-declarations)
endif()

function(pde_bundle name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.ui)
  set(dir ${CMAKE_BINARY_DIR}/lib/pde/${name}.plugin)
  add_library(${name} MODULE ${sources} ${PDE_SDK_DIR}/Bundle.cpp)
  pellora_precompiled_header(${name} qt_plugin)
  target_link_libraries(${name} PRIVATE pde_sdk pde_strings_reader Qt6::Widgets Cups::Cups PkgConfig::PLIST)
  # Its own headers, by their path: "driver-addons/<Name>/<File>.h".
  pellora_headers(${name} driver-addons/${name})
  set_target_properties(${name} PROPERTIES
    PREFIX "" OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${dir}
    AUTOUIC ON
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${PDE_SDK_DIR}/plugin.map)
  target_link_options(${name} PRIVATE -Wl,--version-script=${PDE_SDK_DIR}/plugin.map)
  add_custom_target(${name}_resources ALL
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_CURRENT_SOURCE_DIR}/Resources ${dir}/Resources
    COMMENT "Resources of ${name}.plugin")
  add_dependencies(${name} ${name}_resources)
  install(TARGETS ${name} LIBRARY DESTINATION /usr/lib/pellora/pde/${name}.plugin)
  install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/Resources DESTINATION /usr/lib/pellora/pde/${name}.plugin)
endfunction()
