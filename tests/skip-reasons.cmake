# cmake -DFOLDER=DIR -P skip-reasons.cmake: lists every case that skipped in
# the ctest run that just ended, one line each with its reason, from the
# files the suite wrote in DIR/BINARY (suite_main.cpp). ctest runs it last
# (CTestCustom.cmake, written by tests/CMakeLists.txt).
file(GLOB_RECURSE reason_files "${FOLDER}/*.skip")
if(NOT reason_files)
  return()
endif()
set(lines)
foreach(reason_file IN LISTS reason_files)
  get_filename_component(binary_folder "${reason_file}" DIRECTORY)
  get_filename_component(binary "${binary_folder}" NAME)
  file(READ "${reason_file}" reason)
  string(STRIP "${reason}" reason)
  list(APPEND lines "${binary}:${reason}")
endforeach()
list(SORT lines)
list(LENGTH lines count)
message("Skipped, and why (${count}):")
foreach(line IN LISTS lines)
  message("  ${line}")
endforeach()
