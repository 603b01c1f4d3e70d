# The desktop tests' pin probe: pins a window through the platform layer from
# a thread of its own, the way the watcher does.
add_executable(windows_pin_probe ${CMAKE_CURRENT_SOURCE_DIR}/x11/windows_pin_probe.cpp)
target_link_libraries(windows_pin_probe PRIVATE tv_platform_x11)
# Next to the program, where the desktop tests find it.
set_target_properties(windows_pin_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
