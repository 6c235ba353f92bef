# Which of our folders each folder may include ("folder/File.hpp"); tests/ and bench/ may include any.
# A folder always includes itself. base/ (header-only plumbing) includes nothing of ours and every
# folder may include it; the service (chartd/) includes none of the program's folders.
cmake_policy(VERSION 3.25)
set(TILEMINT_INCLUDE_RULES
    "base:"
    "platform:base"
    "chart:platform,base"
    "ui:chart,platform,base"
    "app:ui,chart,platform,base"
    "chartd:base")
set(TILEMINT_OWN_FOLDERS base platform chart ui app chartd)

# tilemint_check_includes(<root> <out-var>): sets <out-var> to one line per include under <root> that its
# folder's rule forbids ("file:line: includes folder/..."), empty when every include keeps to the rules.
function(tilemint_check_includes root out)
  set(faults)
  foreach(rule IN LISTS TILEMINT_INCLUDE_RULES)
    string(REPLACE ":" ";" parts "${rule}")
    list(GET parts 0 folder)
    set(allowed ${folder})
    list(LENGTH parts n)
    if(n GREATER 1)
      list(GET parts 1 more)
      string(REPLACE "," ";" more "${more}")
      list(APPEND allowed ${more})
    endif()
    file(GLOB_RECURSE files "${root}/${folder}/*.cpp" "${root}/${folder}/*.hpp" "${root}/${folder}/*.h"
         "${root}/${folder}/*.in")
    foreach(file IN LISTS files)
      file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][A-Za-z_]+/")
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([A-Za-z_]+)/.*" "\\1" target "${line}")
        if(target IN_LIST TILEMINT_OWN_FOLDERS AND NOT target IN_LIST allowed)
          file(RELATIVE_PATH name "${root}" "${file}")
          string(STRIP "${line}" line)
          list(APPEND faults "${name}: ${line} (${folder}/ may include only: ${allowed})")
        endif()
      endforeach()
    endforeach()
  endforeach()
  set(${out} "${faults}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    return()
  endif()
  # cmake -DROOT=<tree> [-DSTAMP=<file>] -P IncludeRules.cmake: fails on the first forbidden include.
  tilemint_check_includes("${ROOT}" faults)
  if(faults)
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "Includes that break the folder rules (see CONTRIBUTING.md):\n  ${text}")
  endif()
  if(STAMP)
    file(TOUCH "${STAMP}")
  endif()
  return()
endif()

# In a build: the check runs whenever a source file of the program's folders changes.
set(rule_globs)
foreach(folder IN LISTS TILEMINT_OWN_FOLDERS)
  list(APPEND rule_globs "${PROJECT_SOURCE_DIR}/${folder}/*.cpp" "${PROJECT_SOURCE_DIR}/${folder}/*.hpp"
       "${PROJECT_SOURCE_DIR}/${folder}/*.h" "${PROJECT_SOURCE_DIR}/${folder}/*.in")
endforeach()
file(GLOB_RECURSE rule_sources CONFIGURE_DEPENDS ${rule_globs})
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/include-rules.stamp
  COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DSTAMP=${PROJECT_BINARY_DIR}/include-rules.stamp
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${rule_sources} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Checking the folders' include rules"
  VERBATIM)
add_custom_target(tilemint_include_check ALL DEPENDS ${PROJECT_BINARY_DIR}/include-rules.stamp)
