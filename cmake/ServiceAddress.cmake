# tilemint_check_service_address(<value>): stops configuring unless <value> is http:// or https://
# followed by a host and optional port, with no path and no trailing '/'.
function(tilemint_check_service_address value)
  if(value MATCHES "/$")
    message(FATAL_ERROR "TILEMINT_CHART_SERVICE='${value}' must not end with '/'")
  endif()
  if(NOT value MATCHES "^https?://[^/?#@ ]+$")
    message(FATAL_ERROR "TILEMINT_CHART_SERVICE='${value}' must begin with http:// or https:// followed by "
                        "a host and optional :port, with no path (for example https://charts.example.org:8080)")
  endif()
endfunction()

# Run as a script: cmake -DVALUE=<address> -P ServiceAddress.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tilemint_check_service_address("${VALUE}")
endif()
