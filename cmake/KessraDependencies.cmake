# Every dependency comes from the distribution's packages.
find_package(Threads REQUIRED)
find_package(Protobuf REQUIRED)
find_package(glog REQUIRED)
find_package(gflags REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS thread system filesystem)
find_package(HDF5 REQUIRED COMPONENTS C HL)
find_package(OpenBLAS CONFIG REQUIRED)
# The demo's converter reads the gzip-compressed IDX files.
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)

if(NOT TARGET kessra::openblas)
  add_library(kessra::openblas INTERFACE IMPORTED GLOBAL)
  set_target_properties(kessra::openblas PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${OpenBLAS_INCLUDE_DIRS}"
    INTERFACE_LINK_LIBRARIES "${OpenBLAS_LIBRARIES}")
endif()

if(NOT TARGET kessra::lmdb)
  add_library(kessra::lmdb INTERFACE IMPORTED GLOBAL)
  set_target_properties(kessra::lmdb PROPERTIES INTERFACE_LINK_LIBRARIES PkgConfig::LMDB)
endif()

find_path(LevelDB_INCLUDE_DIR leveldb/db.h REQUIRED)
find_library(LevelDB_LIBRARY leveldb REQUIRED)
if(NOT TARGET kessra::leveldb)
  add_library(kessra::leveldb INTERFACE IMPORTED GLOBAL)
  set_target_properties(kessra::leveldb PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${LevelDB_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${LevelDB_LIBRARY}")
endif()

find_path(OpenCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
foreach(module core imgproc imgcodecs)
  find_library(OpenCV_${module}_LIBRARY opencv_${module} REQUIRED)
  list(APPEND OpenCV_LIBS ${OpenCV_${module}_LIBRARY})
endforeach()
if(NOT TARGET kessra::opencv)
  add_library(kessra::opencv INTERFACE IMPORTED GLOBAL)
  set_target_properties(kessra::opencv PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${OpenCV_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${OpenCV_LIBS}")
endif()

if(KESSRA_DEVICE STREQUAL "cuda")
  find_package(CUDAToolkit REQUIRED)
  find_library(CUDNN_LIBRARY cudnn HINTS ${CUDAToolkit_LIBRARY_DIR} REQUIRED)
endif()

# The device libraries the framework's GPU code calls: kessra_device, and
# kessra_device_hidden for the module, which takes the host device layer in.
function(kessra_device_libraries)
  set(targets kessra_device)
  if(KESSRA_BUILD_MATLAB)
    list(APPEND targets kessra_device_hidden)
  endif()
  foreach(target ${targets})
    add_library(${target} INTERFACE)
    if(KESSRA_DEVICE STREQUAL "cuda")
      target_link_libraries(${target} INTERFACE CUDA::cudart CUDA::cublas CUDA::curand)
    else()
      string(REPLACE kessra_device kessra_host_device layer ${target})
      target_link_libraries(${target} INTERFACE ${layer})
    endif()
  endforeach()
endfunction()
