# Writes one small tree per case under WORK and checks that the include rules accept or refuse it.
cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/IncludeRules.cmake)

# file | its text | expected: ok or refused
set(cases
    "platform/A.hpp|#include \"platform/B.hpp\"|ok"
    "platform/A.cpp|#include \"chart/Chart.hpp\"|refused"
    "chart/A.cpp|#include \"platform/Png.hpp\"|ok"
    "chart/A.cpp|#include \"ui/Main.hpp\"|refused"
    "ui/A.cpp|#include \"chart/Chart.hpp\"\n#include \"platform/Text.hpp\"|ok"
    "ui/A.cpp|  #  include <chartd/request/Query.hpp>|refused"
    "app/main.cpp|#include \"ui/Main.hpp\"|ok"
    "chartd/A.cpp|#include \"platform/Errors.hpp\"|refused"
    "chartd/A.cpp|#include \"base/CHandle.hpp\"|ok"
    "base/A.hpp|#include \"platform/Errors.hpp\"|refused"
    "chartd/A.cpp|#include <curl/curl.h>\n#include \"chartd/Query.hpp\"|ok"
    "tests/A.cpp|#include \"chartd/Query.hpp\"\n#include \"ui/Main.hpp\"|ok")
set(index 0)
set(failures)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 file)
  list(GET fields 1 text)
  list(GET fields 2 expected)
  string(REPLACE "\\n" "\n" text "${text}")
  set(root ${WORK}/case${index})
  file(REMOVE_RECURSE ${root})
  file(WRITE ${root}/${file} "${text}\n")
  tilemint_check_includes(${root} faults)
  if(faults)
    set(got refused)
  else()
    set(got ok)
  endif()
  if(NOT got STREQUAL expected)
    list(APPEND failures "${file} with '${text}': ${got}, expected ${expected}")
  endif()
  math(EXPR index "${index} + 1")
endforeach()
if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "Include rules:\n  ${text}")
endif()
