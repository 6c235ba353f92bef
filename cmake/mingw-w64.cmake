# Cross-builds for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix: the POSIX thread
# model, which std::thread and std::mutex need). Programs link statically: they need no DLL beyond Windows'
# own. Libraries are looked for in the MinGW-w64 root and in TILEMINT_WINDOWS_PREFIX, where
# scripts/build-windows installs what it builds from Debian's sources.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(tilemint_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${tilemint_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${tilemint_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${tilemint_mingw}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${tilemint_mingw} ${TILEMINT_WINDOWS_PREFIX})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TILEMINT_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
