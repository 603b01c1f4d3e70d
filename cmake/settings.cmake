# Build settings become one generated header, so the values are fixed at build
# time and no configuration file is read at run time.
configure_file(${CMAKE_SOURCE_DIR}/src/config/build_settings.hpp.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.hpp @ONLY)
add_library(tv_settings INTERFACE)
target_include_directories(tv_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)
