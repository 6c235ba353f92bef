# tilemint_discover_qt_tests(<target> <prefix> [PROPERTIES <test properties>...])
# After each build of the Qt Test program <target>, asks it for its test functions (-functions) and
# registers one CTest test <prefix>.<function> for each, so that a failure names its behaviour and no
# function can be left out.
cmake_policy(VERSION 3.25)
function(tilemint_discover_qt_tests target prefix)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "PROPERTIES")
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}-functions.cmake)
  set(properties_file ${CMAKE_CURRENT_BINARY_DIR}/${target}-properties.txt)
  set(properties)
  foreach(word IN LISTS arg_PROPERTIES)
    string(APPEND properties " [==[${word}]==]")
  endforeach()
  file(WRITE ${properties_file} "${properties}")
  add_custom_command(
    TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}>
            -DPREFIX=${prefix} -DPROPERTIES_FILE=${properties_file} -DOUT=${list_file}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    BYPRODUCTS ${list_file}
    VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}-include.cmake)
  file(WRITE ${include_file}
       "if(EXISTS [==[${list_file}]==])\n  include([==[${list_file}]==])\nelse()\n"
       "  add_test(${prefix}.NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  execute_process(COMMAND ${PROGRAM} -functions RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} -functions failed (${status}):\n${output}${errors}")
  endif()
  file(READ ${PROPERTIES_FILE} properties)
  string(REPLACE "\n" ";" lines "${output}")
  set(script "")
  set(count 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)\\(\\)$")
      set(name "${PREFIX}.${CMAKE_MATCH_1}")
      string(APPEND script "add_test([==[${name}]==] [==[${PROGRAM}]==] [==[${CMAKE_MATCH_1}]==])\n")
      if(properties)
        string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES${properties})\n")
      endif()
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  if(count EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} -functions listed no test functions:\n${output}${errors}")
  endif()
  file(WRITE ${OUT} "${script}")
endif()
