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

# Single-precision products also run on libxsmm and oneDNN (see
# src/kessra/util/gemm_route.cpp). Debian ships libxsmm as static archives
# only: the framework takes the one with the kernels in whole, and hides
# its symbols, so that no library or module built from it exports them. Its
# own BLAS calls resolve to OpenBLAS (its stub archive is never linked).
find_path(LIBXSMM_INCLUDE_DIR libxsmm.h REQUIRED)
find_library(LIBXSMM_LIBRARY NAMES libxsmm.a REQUIRED)
if(NOT TARGET kessra::libxsmm)
  add_library(kessra::libxsmm INTERFACE IMPORTED GLOBAL)
  set_target_properties(kessra::libxsmm PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${LIBXSMM_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${LIBXSMM_LIBRARY};${OpenBLAS_LIBRARIES};Threads::Threads;${CMAKE_DL_LIBS};rt;m"
    INTERFACE_LINK_OPTIONS "LINKER:--exclude-libs,libxsmm.a")
endif()

# oneDNN runs on GNU OpenMP; the framework sets that runtime's thread count
# (one in the workers), so it links the same runtime whatever the compiler.
# Its package config asks for OpenCL's development files for its GPU
# engine, which the framework never makes, so the library is found alone.
find_path(DNNL_INCLUDE_DIR oneapi/dnnl/dnnl.h REQUIRED)
find_library(DNNL_LIBRARY dnnl REQUIRED)
find_library(GOMP_LIBRARY NAMES libgomp.so.1 gomp REQUIRED)
if(NOT TARGET kessra::openmp)
  add_library(kessra::openmp INTERFACE IMPORTED GLOBAL)
  set_target_properties(kessra::openmp PROPERTIES
    INTERFACE_LINK_LIBRARIES "${GOMP_LIBRARY}")
endif()
if(NOT TARGET kessra::onednn)
  add_library(kessra::onednn INTERFACE IMPORTED GLOBAL)
  set_target_properties(kessra::onednn PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${DNNL_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${DNNL_LIBRARY};kessra::openmp")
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
