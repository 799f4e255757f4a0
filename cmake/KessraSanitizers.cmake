# Sanitizer builds. KESSRA_SANITIZE names the runtime checks compiled into
# every target of this project (the framework library, the device and cuDNN
# layers, the module, the tests, the benchmarks and the fuzz targets), as the
# compiler's -fsanitize list, e.g. "address,undefined". A finding ends the
# process: nothing recovers and carries on, so a test that trips one fails.
set(KESSRA_SANITIZE "" CACHE STRING
    "Sanitizers for project code, as a -fsanitize list (e.g. address,undefined); empty for none")

option(KESSRA_BUILD_FUZZ_TARGETS
       "Build the fuzz targets of the file readers (tests/fuzz) and replay their seed corpus" OFF)

if(NOT KESSRA_SANITIZE)
  function(kessra_sanitize_octave_test test)
  endfunction()
  function(kessra_sanitize_consumer_build test)
  endfunction()
  return()
endif()

if(KESSRA_DEVICE STREQUAL "cuda")
  message(FATAL_ERROR "KESSRA_SANITIZE runs on the host device build only")
endif()

set(KESSRA_SANITIZER_FLAGS -fsanitize=${KESSRA_SANITIZE} -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
add_compile_options(${KESSRA_SANITIZER_FLAGS})
add_link_options(-fsanitize=${KESSRA_SANITIZE})

set(KESSRA_SANITIZER_SUPPRESSIONS ${CMAKE_CURRENT_LIST_DIR}/../tests/matlab/lsan_octave.supp)
cmake_path(NORMAL_PATH KESSRA_SANITIZER_SUPPRESSIONS)

# octave-cli is not built by this project: it loads the instrumented module
# only if the address sanitizer's runtime comes first, so the runtime is
# preloaded for it alone. What Octave itself still holds at exit is
# suppressed by modules (lsan_octave.supp), and only where Octave's code made
# the allocation itself: leak stacks keep the allocating frame alone, since a
# leak from the project's code called by Octave has Octave's frames below it.
# A test that never loads the project's module (the demo's IDX reader) runs
# without the leak check: what leaks there is Octave's alone, partly from
# modules Octave unloads before the report, which no suppression can name.
function(kessra_sanitize_octave_test test)
  if(NOT KESSRA_SANITIZE MATCHES "address")
    return()
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(leaks 1)
  # The leak checker's own tracer thread faults while it stops the session
  # at the exit of the save test (LeakSanitizer's "Tracer caught signal 11",
  # depending on the session's memory layout, with every check of the script
  # passed); the writers it drives are leak-checked in the C++ suite.
  if(test STREQUAL "matlab.read_idx_test" OR test STREQUAL "matlab.save_safety_test")
    set(leaks 0)
  endif()
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
               "LD_PRELOAD=${runtime}"
               "ASAN_OPTIONS=detect_leaks=${leaks}:malloc_context_size=2:allocator_may_return_null=1"
               "LSAN_OPTIONS=suppressions=${KESSRA_SANITIZER_SUPPRESSIONS}:print_suppressions=0")
endfunction()

# A program built outside this project against the installed library is
# built with the same checks, or its runtime would not come first.
function(kessra_sanitize_consumer_build test)
  string(REPLACE ";" " " flags "${KESSRA_SANITIZER_FLAGS}")
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
               "CXXFLAGS=${flags}" "LDFLAGS=-fsanitize=${KESSRA_SANITIZE}")
endfunction()
