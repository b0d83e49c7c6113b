# cmake --install: headers under include/orlo_core, the libraries, the CMake package
# orlo_core (orlo::core, orlo::toolkit_sql) and orlo_core.pc. The bundled SQL layer is its
# own component, orlo_sql_layer, so that it can be installed alone.
include(CMakePackageConfigHelpers)

set(ORLO_INSTALL_HEADERDIR ${CMAKE_INSTALL_INCLUDEDIR}/orlo_core)
set(ORLO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/orlo_core)

if(ORLO_SQL_LAYER STREQUAL "bundled")
  install(TARGETS toolkit_sql EXPORT orlo_coreTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT orlo_sql_layer NAMELINK_COMPONENT orlo_sql_layer)
  install(DIRECTORY toolkit/include/ DESTINATION ${ORLO_INSTALL_HEADERDIR} COMPONENT orlo_sql_layer)
  set(ORLO_PC_SQL_CFLAGS "")
  set(ORLO_PC_SQL_LIBS "-lorlo_toolkit_sql")
  set(ORLO_PC_REQUIRES_PRIVATE "libmariadb")
else()
  install(TARGETS toolkit_sql EXPORT orlo_coreTargets COMPONENT orlo_core)
  set(ORLO_PC_SQL_CFLAGS "-I${ORLO_SQL_LAYER_INCLUDE_DIR}")
  set(ORLO_PC_SQL_LIBS "${ORLO_SQL_LAYER_LIBRARY}")
  set(ORLO_PC_REQUIRES_PRIVATE "")
endif()

install(TARGETS orlo_core toolkit_sql_headers orlo_rapidjson orlo_gstreamer_headers
  EXPORT orlo_coreTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT orlo_core NAMELINK_COMPONENT orlo_core)
install(DIRECTORY framework/request/include/ DESTINATION ${ORLO_INSTALL_HEADERDIR} COMPONENT orlo_core)

install(EXPORT orlo_coreTargets NAMESPACE orlo:: DESTINATION ${ORLO_INSTALL_CMAKEDIR} COMPONENT orlo_core)
configure_package_config_file(cmake/orlo_coreConfig.cmake.in
  ${PROJECT_BINARY_DIR}/orlo_coreConfig.cmake INSTALL_DESTINATION ${ORLO_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/orlo_coreConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/orlo_coreConfig.cmake ${PROJECT_BINARY_DIR}/orlo_coreConfigVersion.cmake
  DESTINATION ${ORLO_INSTALL_CMAKEDIR} COMPONENT orlo_core)

# The .pc file finds its prefix from where it lies, so the tree can be installed anywhere.
file(RELATIVE_PATH ORLO_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" ORLO_PC_TO_PREFIX "${ORLO_PC_TO_PREFIX}")
configure_file(cmake/orlo_core.pc.in ${PROJECT_BINARY_DIR}/orlo_core.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/orlo_core.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT orlo_core)

# The host program, when the tree has one; it finds the libraries beside it.
function(orlo_install_host)
  if(TARGET orlo_sync)
    set_property(TARGET orlo_sync APPEND PROPERTY INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS orlo_sync RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT orlo_host)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL orlo_install_host)
