# Cross build for aarch64-linux-gnu; see linux-cross.cmake.
set(LOGSPLICE_TARGET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
