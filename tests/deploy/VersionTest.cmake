# The project version is the one version: the Kubernetes image tag (kustomization.yaml), the container image's
# label and the Debian changelog's latest entry (its upstream part) must all say it.
#   cmake -DROOT=<source tree> -DVERSION=<project version> -P VersionTest.cmake
cmake_policy(VERSION 3.25)
set(faults)
# file | a regular expression whose first group is the version the file says
set(places
    "deploy/kubernetes/kustomization.yaml|newTag: ([0-9A-Za-z.~+-]+)"
    "deploy/Containerfile|org\\.opencontainers\\.image\\.version=\"([^\"]+)\""
    "debian/changelog|^tilemint \\(([^)-]+)(-[^)]*)?\\)")
foreach(place IN LISTS places)
  string(REPLACE "|" ";" fields "${place}")
  list(GET fields 0 file)
  list(GET fields 1 pattern)
  file(READ "${ROOT}/${file}" text)
  if(NOT text MATCHES "${pattern}")
    list(APPEND faults "${file}: no version found")
  elseif(NOT CMAKE_MATCH_1 STREQUAL VERSION)
    list(APPEND faults "${file} says ${CMAKE_MATCH_1}")
  endif()
endforeach()
if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "The project version is ${VERSION}, but:\n  ${text}\nRaise them together.")
endif()
