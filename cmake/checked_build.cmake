# Checked builds: sanitizers for the whole tree and the libFuzzer targets.
#   -DKQ_SANITIZE=address,undefined   AddressSanitizer (leak detection included) and
#                                     UndefinedBehaviorSanitizer, every report fatal
#   -DKQ_SANITIZE=thread              ThreadSanitizer
#   -DKQ_BUILD_FUZZ=ON                fuzz targets (clang only); implies address,undefined
set(KQ_SANITIZE "" CACHE STRING "Sanitizers for every target: address,undefined or thread")
option(KQ_BUILD_FUZZ "Build the libFuzzer targets (clang)" OFF)

if(KQ_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KQ_BUILD_FUZZ needs clang (libFuzzer): configure with CXX=clang++")
  endif()
  if(KQ_SANITIZE STREQUAL "")
    set(KQ_SANITIZE "address,undefined")
  endif()
  # Coverage feedback for every library the targets link; the fuzzer's main only in the targets.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(KQ_SANITIZE STREQUAL "address,undefined")
  # -fno-sanitize-recover: undefined behaviour ends the process like a memory error, so no
  # report goes unnoticed behind a passing test.
  set(kq_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
elseif(KQ_SANITIZE STREQUAL "thread")
  set(kq_sanitize_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT KQ_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KQ_SANITIZE: expected address,undefined or thread, got '${KQ_SANITIZE}'")
endif()
if(kq_sanitize_flags)
  # Compiling is most of what CI spends on the sanitized suite, so AddressSanitizer builds are
  # not optimised (a third less compile time; the suite waits on sockets and child processes far
  # more than it computes). ThreadSanitizer is slower at run time and keeps -O1. Line tables are
  # all a report's stack needs; full debug information would double the compile time.
  if(KQ_SANITIZE STREQUAL "thread")
    add_compile_options(${kq_sanitize_flags} -O1 -g1)
  else()
    add_compile_options(${kq_sanitize_flags} -O0 -g1)
  endif()
  add_link_options(${kq_sanitize_flags})
endif()
