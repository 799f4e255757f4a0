# Warnings for project code; generated and foreign headers are included as
# system headers and do not take part. KESSRA_WERROR makes them errors, for
# g++ and for nvcc alike.
function(kessra_project_warnings target)
  set(flags -Wall -Wextra -Wno-unused-parameter)
  if(KESSRA_WERROR)
    # An overriding declaration says so, so that a base signature that
    # changes breaks the build instead of leaving an unused virtual.
    list(APPEND flags -Werror -Wsuggest-override)
  endif()
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${flags}>)
  if(KESSRA_DEVICE STREQUAL "cuda")
    set(cuda_flags -Xcompiler=-Wall --expt-relaxed-constexpr)
    if(KESSRA_WERROR)
      list(APPEND cuda_flags --Werror=all-warnings -Xcompiler=-Werror)
    endif()
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CUDA>:${cuda_flags}>)
  endif()
endfunction()
