# An SQL layer installed elsewhere, in place of toolkit/: its include folder (the one that
# holds Util/SqlPool.h) and its shared library. The targets keep the bundled layer's names.
set(ORLO_SQL_LAYER_INCLUDE_DIR "" CACHE PATH "Folder that holds Util/SqlPool.h of the external SQL layer")
set(ORLO_SQL_LAYER_LIBRARY "" CACHE FILEPATH "Shared library of the external SQL layer")
if(NOT EXISTS "${ORLO_SQL_LAYER_INCLUDE_DIR}/Util/SqlPool.h")
  message(FATAL_ERROR "ORLO_SQL_LAYER_INCLUDE_DIR (${ORLO_SQL_LAYER_INCLUDE_DIR}) holds no Util/SqlPool.h")
endif()
if(NOT EXISTS "${ORLO_SQL_LAYER_LIBRARY}")
  message(FATAL_ERROR "ORLO_SQL_LAYER_LIBRARY (${ORLO_SQL_LAYER_LIBRARY}) does not exist")
endif()

add_library(toolkit_sql_headers INTERFACE)
add_library(orlo::toolkit_sql_headers ALIAS toolkit_sql_headers)
target_include_directories(toolkit_sql_headers INTERFACE ${ORLO_SQL_LAYER_INCLUDE_DIR})
target_compile_features(toolkit_sql_headers INTERFACE cxx_std_17)

add_library(toolkit_sql INTERFACE)
add_library(orlo::toolkit_sql ALIAS toolkit_sql)
target_link_libraries(toolkit_sql INTERFACE orlo::toolkit_sql_headers ${ORLO_SQL_LAYER_LIBRARY})
