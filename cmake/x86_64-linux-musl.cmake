# The static build for any x86-64 Linux, against musl (package
# musl-tools): a binary that needs no library on the system it runs on,
# whatever its glibc or none. Debian has no C++ compiler for musl, so this is
# the system's g++ with musl's headers and libraries in place of glibc's:
# the tool uses nothing of the C++ runtime, only header-only parts of the
# C++ library (std::min, the <cstdio> names). It runs on this machine, so
# it is no cross build; LOGSPLICE_STATIC tells CMakeLists.txt to make the
# tool alone and pack it as the tarball for any Linux.
set(LOGSPLICE_STATIC ON)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(LOGSPLICE_MUSL_ROOT /usr/lib/x86_64-linux-musl)
set(LOGSPLICE_MUSL_INCLUDE /usr/include/x86_64-linux-musl)
if(NOT EXISTS ${LOGSPLICE_MUSL_ROOT}/musl-gcc.specs)
  message(FATAL_ERROR "musl not found in ${LOGSPLICE_MUSL_ROOT} (apt-get install musl-tools)")
endif()

# musl's headers hold no kernel headers (linux/, asm/); the tool needs a few
# of those constants, which are the kernel's whatever the C library, so the
# build takes Debian's (package linux-libc-dev) through a folder of links
# rather than letting glibc's headers in behind musl's.
set(kernel_headers ${CMAKE_BINARY_DIR}/kernel-headers)
file(MAKE_DIRECTORY ${kernel_headers})
foreach(link linux=/usr/include/linux asm-generic=/usr/include/asm-generic
             asm=/usr/include/x86_64-linux-gnu/asm)
  string(REPLACE "=" ";" link "${link}")
  list(GET link 0 name)
  list(GET link 1 target)
  if(NOT EXISTS ${kernel_headers}/${name})
    file(CREATE_LINK ${target} ${kernel_headers}/${name} SYMBOLIC)
  endif()
endforeach()

# The C++ library's headers first (they #include_next the C headers), then
# musl's, then the kernel's and the compiler's own. The C++ library's
# configuration asks for glibc's version macro, which musl lacks: no glibc.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpversion OUTPUT_VARIABLE gxx_version OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine OUTPUT_VARIABLE gxx_machine OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include OUTPUT_VARIABLE gxx_include OUTPUT_STRIP_TRAILING_WHITESPACE)
string(JOIN " " CMAKE_CXX_FLAGS_INIT
  -nostdinc
  -isystem /usr/include/c++/${gxx_version}
  -isystem /usr/include/${gxx_machine}/c++/${gxx_version}
  -isystem ${LOGSPLICE_MUSL_INCLUDE}
  -isystem ${kernel_headers}
  -isystem ${gxx_include}
  "'-D__GLIBC_PREREQ(major,minor)=0'")
# musl's own link recipe (its libc.a, then libgcc.a), made static PIE.
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-specs=${LOGSPLICE_MUSL_ROOT}/musl-gcc.specs -specs=${CMAKE_CURRENT_LIST_DIR}/musl-static-pie.link")
