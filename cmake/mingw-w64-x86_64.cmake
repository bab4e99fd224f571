# Cross build for 64-bit Windows with Debian's mingw-w64 (package
# g++-mingw-w64-x86-64), in its posix thread model, which has the std::mutex
# that GoogleTest needs. The binaries link statically, so logsplice.exe needs
# no DLL beside it, and CTest runs them under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# wine maps fixed Windows addresses (the shared user data at 0x7ffe0000) at
# start; with address-space randomization the kernel now and then puts
# something there first, and that wine process dies before it runs: a test
# that fails at random, or a CreateProcessW that fails with error 1359.
# setarch -R turns the randomization off for wine and every process it
# starts.
find_program(WINE_PROGRAM NAMES wine wine64 REQUIRED)
find_program(SETARCH_PROGRAM setarch REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${SETARCH_PROGRAM} -R ${WINE_PROGRAM})
