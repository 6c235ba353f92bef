# The libraries tilemint-chartd.exe links, as the targets chartd/ links on Linux: libqrencode, libdeflate,
# giflib and zxing-cpp built by scripts/build-windows from Debian's source packages into
# TILEMINT_WINDOWS_PREFIX, and Boost's headers from Debian's libboost-dev (Asio and Beast need no library of
# Boost's own on Windows either: Windows' sockets are in ws2_32 and mswsock).
find_package(Threads REQUIRED)
function(tilemint_windows_library target library header)
  find_library(tilemint_${library}_archive NAMES ${library} REQUIRED)
  find_path(tilemint_${library}_include ${header} REQUIRED)
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${tilemint_${library}_archive}"
                                             INTERFACE_INCLUDE_DIRECTORIES "${tilemint_${library}_include}")
endfunction()
tilemint_windows_library(PkgConfig::QRENCODE qrencode qrencode.h)
tilemint_windows_library(PkgConfig::DEFLATE deflate libdeflate.h)
tilemint_windows_library(GIF::GIF gif gif_lib.h)
tilemint_windows_library(PkgConfig::ZXING ZXing ZXing/ReadBarcode.h)
# Boost's headers are the host's (/usr/include/boost), seen through a folder of their own: /usr/include
# itself would put the host's C library headers before MinGW-w64's.
find_path(tilemint_boost_root boost/version.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/boost-headers)
file(CREATE_LINK ${tilemint_boost_root}/boost ${PROJECT_BINARY_DIR}/boost-headers/boost SYMBOLIC)
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${PROJECT_BINARY_DIR}/boost-headers
                                                INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
