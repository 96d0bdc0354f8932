# 32-bit Windows (package g++-mingw-w64-i686), for the station PCs that run no 64-bit program.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TOOLCHAIN_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
