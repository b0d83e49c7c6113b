# cpack -G DEB in a build folder: three Debian packages for the build's architecture (arm64
# from the AArch64 cross build).
#   liborlo-core<X.Y>  liborlo_core, the bundled SQL layer and the schema: what a unit runs
#   liborlo-core-dev   headers, link names, CMake package, orlo_core.pc
#   orlo-sync          the reference host and its man page
# Each carries /usr/share/doc/<package>/copyright and changelog.gz.
# Depends of the libraries and of orlo-sync come from dpkg-shlibdeps on the packaged files;
# for a cross build it looks at the target architecture's libraries (DEB_HOST_ARCH).
set(CPACK_PACKAGE_NAME orlo-core)
set(CPACK_PACKAGE_VENDOR "orlo_core developers")
set(CPACK_PACKAGE_CONTACT "orlo_core developers <orlo-core@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_GENERATOR DEB)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# Debian ships programs and libraries stripped.
set(CPACK_STRIP_FILES ON)

set(ORLO_DEB_RUNTIME liborlo-core${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
set(ORLO_DEB_RUNTIME_DEPENDS "${ORLO_DEB_RUNTIME} (= ${PROJECT_VERSION})")

if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(ORLO_DEB_ARCH arm64)
  else()
    message(FATAL_ERROR "No Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ORLO_DEB_ARCH})
endif()
# Read by cpack when it runs: dpkg-shlibdeps then searches the target's library folders.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/OrloCPackOptions.cmake)
file(CONFIGURE OUTPUT ${CPACK_PROJECT_CONFIG_FILE} CONTENT [[
if(NOT "@ORLO_DEB_ARCH@" STREQUAL "")
  set(ENV{DEB_HOST_ARCH} "@ORLO_DEB_ARCH@")
  # dpkg-shlibdeps names a library's package only when that package is installed.
  execute_process(COMMAND dpkg-query -W -f=\${Status}\n libstdc++6:@ORLO_DEB_ARCH@ libmariadb3:@ORLO_DEB_ARCH@
    OUTPUT_VARIABLE _orlo_status ERROR_QUIET)
  string(REGEX MATCHALL "install ok installed" _orlo_installed "${_orlo_status}")
  list(LENGTH _orlo_installed _orlo_installed)
  if(NOT _orlo_installed EQUAL 2)
    message(FATAL_ERROR "The @ORLO_DEB_ARCH@ packages' Depends need libstdc++6:@ORLO_DEB_ARCH@ and"
      " libmariadb3:@ORLO_DEB_ARCH@ installed: run scripts/aarch64-sysroot.sh as root")
  endif()
endif()
]] @ONLY)

set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The project's own libraries, which orlo-sync needs; their package is named explicitly.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${PROJECT_BINARY_DIR}/framework/request ${PROJECT_BINARY_DIR}/toolkit)

set(CPACK_COMPONENTS_ALL orlo_runtime orlo_dev)
set(CPACK_COMPONENT_ORLO_RUNTIME_GROUP runtime)
set(CPACK_COMPONENT_ORLO_DEV_GROUP dev)
if(ORLO_SQL_LAYER STREQUAL "bundled")
  list(APPEND CPACK_COMPONENTS_ALL orlo_sql_layer orlo_sql_layer_dev)
  set(CPACK_COMPONENT_ORLO_SQL_LAYER_GROUP runtime)
  set(CPACK_COMPONENT_ORLO_SQL_LAYER_DEV_GROUP dev)
endif()
if(ORLO_BUILD_HOST)
  list(APPEND CPACK_COMPONENTS_ALL orlo_host)
  set(CPACK_COMPONENT_ORLO_HOST_GROUP host)
endif()

# The packages' own copyright and changelog, which a plain install leaves out.
set(ORLO_DEB_CHANGELOG ${PROJECT_BINARY_DIR}/debian/changelog.gz)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/debian)
execute_process(COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/cmake/debian/changelog
  OUTPUT_FILE ${ORLO_DEB_CHANGELOG} COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog)
function(orlo_deb_docs group package)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${ORLO_DEB_CHANGELOG}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT orlo_${group}_doc EXCLUDE_FROM_ALL)
  set(CPACK_COMPONENTS_ALL ${CPACK_COMPONENTS_ALL} orlo_${group}_doc PARENT_SCOPE)
  string(TOUPPER ${group} group_upper)
  set(CPACK_COMPONENT_ORLO_${group_upper}_DOC_GROUP ${group} PARENT_SCOPE)
endfunction()
orlo_deb_docs(runtime ${ORLO_DEB_RUNTIME})
orlo_deb_docs(dev liborlo-core-dev)
if(ORLO_BUILD_HOST)
  orlo_deb_docs(host orlo-sync)
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${ORLO_DEB_RUNTIME})
# The libraries and the development files of two architectures install side by side: all
# that differs lies in the multiarch folder, the rest (headers, schema, docs) is the same
# file in each. CPack has no Multi-Arch field: it follows the Section line. orlo-sync, a
# program in /usr/bin, is no such package.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION "libs\nMulti-Arch: same")
# A shlibs file for packages built against it (CPack makes one for every package with
# shared objects, and only the runtime has any), and the ldconfig trigger. CPack adds
# postinst and postrm scripts that call ldconfig as well, and has no way to leave them out.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
file(WRITE ${PROJECT_BINARY_DIR}/debian/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "liborlo_core: management-server replies into ORLO_DB\nThe library a host process on the unit loads, with the SQL layer it stores\nthrough, and the ORLO_DB schema (/usr/share/orlo_core/ORLO_DB.sql).")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME liborlo-core-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "libdevel\nMulti-Arch: same")
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
# The public headers include RapidJSON's and GStreamer's. None includes the MySQL client's,
# and a host links liborlo_toolkit_sql.so, which needs only the runtime's libmariadb3:
# libmariadb-dev, which is not Multi-Arch, would keep another architecture's -dev out.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${ORLO_DEB_RUNTIME_DEPENDS}, rapidjson-dev, libgstreamer1.0-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "liborlo_core: development files\nHeaders, the CMake package orlo_core and orlo_core.pc.")

set(CPACK_DEBIAN_HOST_PACKAGE_NAME orlo-sync)
set(CPACK_DEBIAN_HOST_PACKAGE_SECTION database)
set(CPACK_DEBIAN_HOST_PACKAGE_DEPENDS "${ORLO_DEB_RUNTIME_DEPENDS}")
set(CPACK_DEBIAN_HOST_DESCRIPTION
  "orlo-sync: stores captured management-server replies into ORLO_DB\nThe reference host of liborlo_core.")

include(CPack)
