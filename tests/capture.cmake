# The unit tests read our PNG files back with libpng, a decoder that shares no
# code with our encoder.
pkg_check_modules(TEST_PNG REQUIRED IMPORTED_TARGET libpng)
target_link_libraries(unit_tests PRIVATE PkgConfig::TEST_PNG)

# The desktop tests' pattern window: a plain Xlib window painted with a
# pattern the capture test knows pixel for pixel.
add_executable(pattern_window ${CMAKE_CURRENT_SOURCE_DIR}/x11/pattern_window.c)
target_link_libraries(pattern_window PRIVATE PkgConfig::X11LIBS)
# Next to the program, where the desktop tests find it.
set_target_properties(pattern_window PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
