# cmake --install: headers under include/orlo_core, the libraries, the CMake package
# orlo_core (orlo::core, orlo::toolkit_sql), orlo_core.pc, the schema under share/orlo_core
# and orlo-sync. Components split what a unit runs from what a host project builds with,
# so that each becomes its own Debian package (OrloPackaging):
#   orlo_runtime        liborlo_core.so.X.Y and the schema, which a unit loads without the
#                       development files
#   orlo_sql_layer      liborlo_toolkit_sql.so.X.Y (the bundled layer)
#   orlo_sql_layer_dev  its headers and link name, so that the layer can be installed alone
#   orlo_dev            headers, link name, CMake package, pkg-config file
#   orlo_host           orlo-sync
include(CMakePackageConfigHelpers)

set(ORLO_INSTALL_HEADERDIR ${CMAKE_INSTALL_INCLUDEDIR}/orlo_core)
set(ORLO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/orlo_core)
set(ORLO_INSTALL_SCHEMADIR ${CMAKE_INSTALL_DATADIR}/orlo_core)

if(ORLO_SQL_LAYER STREQUAL "bundled")
  install(TARGETS toolkit_sql EXPORT orlo_coreTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT orlo_sql_layer NAMELINK_COMPONENT orlo_sql_layer_dev)
  install(DIRECTORY toolkit/include/ DESTINATION ${ORLO_INSTALL_HEADERDIR} COMPONENT orlo_sql_layer_dev)
  set(ORLO_PC_SQL_CFLAGS "")
  set(ORLO_PC_SQL_LIBS "-lorlo_toolkit_sql")
else()
  install(TARGETS toolkit_sql EXPORT orlo_coreTargets COMPONENT orlo_dev)
  list(TRANSFORM ORLO_SQL_LAYER_PC_INCLUDE_DIRS PREPEND "-I" OUTPUT_VARIABLE ORLO_PC_SQL_CFLAGS)
  list(JOIN ORLO_PC_SQL_CFLAGS " " ORLO_PC_SQL_CFLAGS)
  list(JOIN ORLO_SQL_LAYER_PC_LIBS " " ORLO_PC_SQL_LIBS)
endif()

install(TARGETS orlo_core toolkit_sql_headers orlo_rapidjson orlo_gstreamer_headers
  EXPORT orlo_coreTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT orlo_runtime NAMELINK_COMPONENT orlo_dev)
install(DIRECTORY framework/request/include/ DESTINATION ${ORLO_INSTALL_HEADERDIR} COMPONENT orlo_dev)
install(FILES schema/ORLO_DB.sql DESTINATION ${ORLO_INSTALL_SCHEMADIR} COMPONENT orlo_runtime)

install(EXPORT orlo_coreTargets NAMESPACE orlo:: DESTINATION ${ORLO_INSTALL_CMAKEDIR} COMPONENT orlo_dev)
configure_package_config_file(cmake/orlo_coreConfig.cmake.in
  ${PROJECT_BINARY_DIR}/orlo_coreConfig.cmake INSTALL_DESTINATION ${ORLO_INSTALL_CMAKEDIR}
  PATH_VARS ORLO_INSTALL_SCHEMADIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/orlo_coreConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/orlo_coreConfig.cmake ${PROJECT_BINARY_DIR}/orlo_coreConfigVersion.cmake
  DESTINATION ${ORLO_INSTALL_CMAKEDIR} COMPONENT orlo_dev)

# The .pc file finds its prefix from where it lies, so the tree can be installed anywhere.
file(RELATIVE_PATH ORLO_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" ORLO_PC_TO_PREFIX "${ORLO_PC_TO_PREFIX}")
configure_file(cmake/orlo_core.pc.in ${PROJECT_BINARY_DIR}/orlo_core.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/orlo_core.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT orlo_dev)

# The host program, when the tree has one; it finds the libraries beside it.
function(orlo_install_host)
  if(TARGET orlo_sync)
    set_property(TARGET orlo_sync_installed APPEND PROPERTY INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS orlo_sync_installed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT orlo_host)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL orlo_install_host)

# Packages are this project's own business; as a subproject it leaves the parent's CPack
# settings alone.
if(PROJECT_IS_TOP_LEVEL)
  include(OrloPackaging)
endif()
