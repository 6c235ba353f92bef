# Which of our folders each folder may include ("folder/File.hpp"); tests/ and bench/ may include any.
# A folder always includes itself. base/ (header-only plumbing) includes nothing of ours and every
# folder may include it; the service (chartd/) includes none of the program's folders.
# A rule is "folder:allowed folders[:forbidden include prefixes]": a forbidden prefix is a system
# library's folder ("boost/asio") or a file of an allowed folder, named without its extension. A file
# keeps the rule of the deepest folder that has one, so chartd/http/ keeps its own rule, not chartd/'s.
# The service's layers, bottom up: request/ (what a request asks for), symbol/ (the QR code),
# formats/ (the picture's bytes), service/ (answers, counters, caching), http/ (the transport and
# main). Each includes only the layers below it, and only http/ includes Asio or Beast. The transport
# hands requests to a Service and carries bytes: the cache, the counters and the access log are the
# service's, which http/ does not include.
cmake_policy(VERSION 3.25)
set(TILEMINT_NO_NETWORKING "boost/asio,boost/beast")
set(TILEMINT_SERVICE_INSIDES
    "chartd/service/AnswerCache,chartd/service/Metrics,chartd/service/AccessLog,chartd/service/Observe")
set(TILEMINT_INCLUDE_RULES
    "base:"
    "platform:base"
    "platform/win32:platform,base"
    "chart:platform,base"
    "ui:chart,platform,base"
    "app:ui,chart,platform,base"
    "win:chart,platform,platform/win32,base"
    "chartd:base"
    "chartd/request:base:${TILEMINT_NO_NETWORKING}"
    "chartd/symbol:chartd/request,base:${TILEMINT_NO_NETWORKING}"
    "chartd/formats:chartd/symbol,chartd/request,base:${TILEMINT_NO_NETWORKING}"
    "chartd/service:chartd/formats,chartd/symbol,chartd/request,base:${TILEMINT_NO_NETWORKING}"
    "chartd/http:chartd/service,chartd/formats,chartd/symbol,chartd/request,base:${TILEMINT_SERVICE_INSIDES}")
set(TILEMINT_OWN_FOLDERS)
foreach(rule IN LISTS TILEMINT_INCLUDE_RULES)
  string(REGEX REPLACE ":.*" "" folder "${rule}")
  list(APPEND TILEMINT_OWN_FOLDERS ${folder})
endforeach()

# The deepest folder of TILEMINT_OWN_FOLDERS that path ("chartd/http/X.hpp") lies in, or "" for none.
function(tilemint_owning_folder path out)
  set(best "")
  foreach(folder IN LISTS TILEMINT_OWN_FOLDERS)
    string(LENGTH "${folder}/" length)
    string(SUBSTRING "${path}" 0 ${length} head)
    string(LENGTH "${best}" bestLength)
    if(head STREQUAL "${folder}/" AND length GREATER bestLength)
      set(best ${folder})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# tilemint_check_includes(<root> <out-var>): sets <out-var> to one line per include under <root> that its
# folder's rule forbids ("file:line: includes folder/..."), empty when every include keeps to the rules.
function(tilemint_check_includes root out)
  set(faults)
  foreach(rule IN LISTS TILEMINT_INCLUDE_RULES)
    string(REPLACE ":" ";" parts "${rule}")
    list(GET parts 0 folder)
    set(allowed ${folder})
    set(forbidden)
    list(LENGTH parts n)
    if(n GREATER 1)
      list(GET parts 1 more)
      string(REPLACE "," ";" more "${more}")
      list(APPEND allowed ${more})
    endif()
    if(n GREATER 2)
      list(GET parts 2 forbidden)
      string(REPLACE "," ";" forbidden "${forbidden}")
    endif()
    file(GLOB_RECURSE files RELATIVE "${root}" "${root}/${folder}/*.cpp" "${root}/${folder}/*.hpp"
         "${root}/${folder}/*.h" "${root}/${folder}/*.in")
    foreach(name IN LISTS files)
      tilemint_owning_folder("${name}" owner)
      if(NOT owner STREQUAL folder)
        continue()
      endif()
      file(STRINGS "${root}/${name}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][A-Za-z_]+/")
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*" "\\1" path "${line}")
        string(STRIP "${line}" line)
        tilemint_owning_folder("${path}" target)
        if(NOT target STREQUAL "" AND NOT target IN_LIST allowed)
          list(APPEND faults "${name}: ${line} (${folder}/ may include only: ${allowed})")
        endif()
        foreach(prefix IN LISTS forbidden)
          # boost/asio/ and boost/asio.hpp alike
          if(path MATCHES "^${prefix}[/.]")
            list(APPEND faults "${name}: ${line} (${folder}/ includes nothing of ${prefix})")
          endif()
        endforeach()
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
