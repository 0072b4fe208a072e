# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 tool chain
# (packages g++-mingw-w64-x86-64 and binutils-mingw-w64-x86-64):
#
#   cmake -S . -B build-windows \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# The programs built here run under wine, which CTest uses to run the tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# Debian builds GCC for MinGW-w64 twice: with the "posix" thread model, whose
# C++ library has std::mutex, std::thread and the like (on winpthreads), and
# with the "win32" one, whose C++ library lacks them and which plain
# x86_64-w64-mingw32-g++ points to by default. GoogleTest needs std::mutex,
# so the posix compilers are used.
set(mingw_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triplet}-windres)

# Headers, libraries and packages come from the MinGW-w64 tree only, never
# from the build machine; programs (wine, code generators) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread are linked in, so that an .exe runs with no
# MinGW DLL beside it, on Windows as under wine.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# CTest and add_test() run the Windows programs through wine. Debian installs
# `wine`, which starts wine64 when the 32-bit loader is absent.
find_program(GRADIENT_CALIBRATION_WINE NAMES wine64 wine
  DOC "wine, to run the Windows programs on this machine")
if(GRADIENT_CALIBRATION_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${GRADIENT_CALIBRATION_WINE})
endif()
