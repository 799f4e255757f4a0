# The functions the target tables use.

# kessra_library(<name> SOURCES <file>...
#                [INCLUDE <dir>...] [DEFINITIONS <definition>...]
#                [PUBLIC <library>...] [PRIVATE <library>...])
#
# Adds the shared library <name>, which finds the project's other libraries
# beside itself once installed. When the MATLAB module is built it also adds
# <name>_hidden: the same sources compiled as an object library with hidden
# visibility, which the module takes in whole, so that static registrations
# are kept and nothing but mexFunction leaves it. A dependency <dep> with a
# <dep>_hidden twin is replaced by that twin in <name>_hidden; define the
# twins' libraries first.
function(kessra_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;INCLUDE;DEFINITIONS;PUBLIC;PRIVATE")
  kessra_device_sources(arg_SOURCES)
  add_library(${name} SHARED ${arg_SOURCES})
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN")
  set(variants ${name})
  if(KESSRA_BUILD_MATLAB)
    add_library(${name}_hidden OBJECT ${arg_SOURCES})
    kessra_hidden_visibility(${name}_hidden)
    list(APPEND variants ${name}_hidden)
  endif()
  foreach(target ${variants})
    foreach(dir ${arg_INCLUDE})
      target_include_directories(${target} PUBLIC
        $<BUILD_INTERFACE:${dir}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    endforeach()
    if(arg_DEFINITIONS)
      target_compile_definitions(${target} PUBLIC ${arg_DEFINITIONS})
    endif()
    foreach(scope PUBLIC PRIVATE)
      foreach(dep ${arg_${scope}})
        if(target MATCHES "_hidden$" AND TARGET ${dep}_hidden)
          set(dep ${dep}_hidden)
        endif()
        target_link_libraries(${target} ${scope} ${dep})
      endforeach()
    endforeach()
    kessra_project_warnings(${target})
  endforeach()
endfunction()

# Hides every symbol of `target` that its code does not export by name.
function(kessra_hidden_visibility target)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    CUDA_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  # nvcc takes the preset but not the inline flag.
  if(KESSRA_DEVICE STREQUAL "cuda")
    target_compile_options(${target} PRIVATE
      $<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-fvisibility-inlines-hidden>)
  endif()
endfunction()

# In the host build the GPU sources are ordinary C++.
function(kessra_device_sources var)
  if(KESSRA_DEVICE STREQUAL "host")
    set_source_files_properties(${${var}} PROPERTIES LANGUAGE CXX)
  endif()
endfunction()
