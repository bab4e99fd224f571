# Cross build for i686-linux-gnu; see linux-cross.cmake.
set(LOGSPLICE_TARGET i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
