# Cross build for another Linux architecture with Debian's cross compilers
# (package g++-TARGET), with the suite run under qemu-user (package
# qemu-user-static). Included by one small file per target, which sets
# LOGSPLICE_TARGET to Debian's name for it, such as s390x-linux-gnu.
# GoogleTest then builds from its sources (package googletest).
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "${LOGSPLICE_TARGET}")

set(CMAKE_C_COMPILER ${LOGSPLICE_TARGET}-gcc)
set(CMAKE_CXX_COMPILER ${LOGSPLICE_TARGET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${LOGSPLICE_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu names the 32-bit x86 i386; -L points it at the target's libraries.
string(REGEX REPLACE "^i.86$" "i386" qemu_architecture "${CMAKE_SYSTEM_PROCESSOR}")
find_program(QEMU_PROGRAM qemu-${qemu_architecture}-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_PROGRAM} -L /usr/${LOGSPLICE_TARGET})
