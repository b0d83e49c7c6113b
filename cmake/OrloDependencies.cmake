# Third-party pieces as imported or interface targets, and the project's warning set.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# GStreamer is needed for its headers only: a video source holds a GstElement handle and
# the library calls no GStreamer function, so nothing of it is linked.
pkg_check_modules(ORLO_GSTREAMER REQUIRED gstreamer-1.0)
add_library(orlo_gstreamer_headers INTERFACE)
add_library(orlo::gstreamer_headers ALIAS orlo_gstreamer_headers)
# Installed, these two find their headers again on the consumer's machine (orlo_coreConfig).
set_target_properties(orlo_gstreamer_headers PROPERTIES EXPORT_NAME gstreamer_headers)
target_include_directories(orlo_gstreamer_headers SYSTEM INTERFACE "$<BUILD_INTERFACE:${ORLO_GSTREAMER_INCLUDE_DIRS}>")

find_path(ORLO_RAPIDJSON_INCLUDE_DIR rapidjson/document.h REQUIRED)
add_library(orlo_rapidjson INTERFACE)
add_library(orlo::rapidjson ALIAS orlo_rapidjson)
set_target_properties(orlo_rapidjson PROPERTIES EXPORT_NAME rapidjson)
target_include_directories(orlo_rapidjson SYSTEM INTERFACE "$<BUILD_INTERFACE:${ORLO_RAPIDJSON_INCLUDE_DIR}>")

add_library(orlo_warnings INTERFACE)
add_library(orlo::warnings ALIAS orlo_warnings)
target_compile_options(orlo_warnings INTERFACE -Wall -Wextra -Wpedantic)
