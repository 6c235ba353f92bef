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
    "win/Main.cpp|#include \"chart/Chart.hpp\"\n#include \"platform/win32/WinInet.hpp\"|ok"
    "win/Main.cpp|#include \"ui/Main.hpp\"|refused"
    "platform/win32/A.cpp|#include \"chart/Fetch.hpp\"|refused"
    "chartd/A.cpp|#include \"platform/Errors.hpp\"|refused"
    "chartd/A.cpp|#include \"base/CHandle.hpp\"|ok"
    "base/A.hpp|#include \"platform/Errors.hpp\"|refused"
    "chartd/http/A.cpp|#include <curl/curl.h>\n#include \"chartd/request/Query.hpp\"|ok"
    "tests/A.cpp|#include \"chartd/request/Query.hpp\"\n#include \"ui/Main.hpp\"|ok"
    # The service's layers: each includes only those below it, and only http/ the network libraries.
    "chartd/request/A.cpp|#include \"chartd/request/B.hpp\"\n#include \"base/Decimal.hpp\"|ok"
    "chartd/request/A.cpp|#include \"chartd/symbol/Encode.hpp\"|refused"
    "chartd/symbol/A.cpp|#include \"chartd/request/Query.hpp\"|ok"
    "chartd/symbol/A.cpp|#include \"chartd/formats/Gif.hpp\"|refused"
    "chartd/formats/A.cpp|#include \"chartd/symbol/Encode.hpp\"\n#include \"chartd/request/Query.hpp\"|ok"
    "chartd/formats/A.cpp|#include \"chartd/service/Service.hpp\"|refused"
    "chartd/service/A.cpp|#include \"chartd/formats/Gif.hpp\"|ok"
    "chartd/service/A.cpp|#include \"chartd/http/ChartServer.hpp\"|refused"
    "chartd/service/A.hpp|#include <boost/beast/http/status.hpp>|refused"
    "chartd/formats/A.cpp|#include <boost/asio.hpp>|refused"
    "chartd/symbol/A.cpp|#include <boost/asio/post.hpp>|refused"
    "chartd/request/A.cpp|#include <boost/beast/core/string.hpp>|refused"
    "chartd/service/A.cpp|#include <boost/container/small_vector.hpp>|ok"
    "chartd/http/A.cpp|#include <boost/asio/post.hpp>\n#include \"chartd/service/Service.hpp\"|ok"
    "chartd/http/A.cpp|#include \"platform/Errors.hpp\"|refused"
    # The transport hands requests to the service and includes none of its insides.
    "chartd/http/A.cpp|#include \"chartd/service/AnswerHead.hpp\"|ok"
    "chartd/http/A.cpp|#include \"chartd/service/AnswerCache.hpp\"|refused"
    "chartd/http/A.cpp|#include \"chartd/service/Metrics.hpp\"|refused"
    "chartd/http/A.cpp|#include \"chartd/service/AccessLog.hpp\"|refused"
    "chartd/service/A.cpp|#include \"chartd/service/Metrics.hpp\"|ok"
    "chartd/http/deeper/A.cpp|#include \"chartd/request/Query.hpp\"|ok"
    "chartd/request/deeper/A.cpp|#include \"chartd/http/ChartServer.hpp\"|refused")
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
