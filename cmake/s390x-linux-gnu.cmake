# Cross build for s390x-linux-gnu; see linux-cross.cmake.
set(LOGSPLICE_TARGET s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
