# `cmake --install` puts the public headers, the libraries and a package
# config, so that a program can find_package(Kessra) and link Kessra::kessra.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KESSRA_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kessra)
set(install_targets kessra kessra_threads kessra_workers kessra_device kessra_cudnn)
if(TARGET kessra_host_device)
  list(APPEND install_targets kessra_host_device)
  install(DIRECTORY platform/host/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()
install(TARGETS ${install_targets} EXPORT KessraTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY platform/cudnn/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${KESSRA_PROTO_DIR}/kessra.pb.h ${KESSRA_PROTO_SRC}
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kessra/proto)
install(EXPORT KessraTargets NAMESPACE Kessra:: DESTINATION ${KESSRA_INSTALL_CMAKEDIR})

configure_package_config_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/KessraConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/KessraConfig.cmake
  INSTALL_DESTINATION ${KESSRA_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/KessraConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/KessraConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/KessraConfigVersion.cmake
        DESTINATION ${KESSRA_INSTALL_CMAKEDIR})
