# Warnings for project code; generated and foreign headers are included as
# system headers and do not take part.
function(kessra_project_warnings target)
  set(flags -Wall -Wextra -Wno-unused-parameter)
  if(KESSRA_WERROR)
    list(APPEND flags -Werror)
  endif()
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${flags}>)
  if(KESSRA_DEVICE STREQUAL "cuda")
    target_compile_options(${target} PRIVATE
      $<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-Wall --expt-relaxed-constexpr>)
  endif()
endfunction()

# In the host build the GPU sources are ordinary C++.
function(kessra_device_sources var)
  if(KESSRA_DEVICE STREQUAL "host")
    set_source_files_properties(${${var}} PROPERTIES LANGUAGE CXX)
  endif()
endfunction()
