# The box capture on the real X server, with the in-memory shell standing in
# for the frames: the box is a rectangle the bench chooses, its pixels are
# what the X server shows there.
file(GLOB BENCH_CAPTURE_FAKE_SHELL CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/fake/*.cpp)
add_executable(bench_capture ${CMAKE_CURRENT_LIST_DIR}/bench_capture.cpp ${BENCH_CAPTURE_FAKE_SHELL})
target_link_libraries(bench_capture PRIVATE tv_core tv_platform_x11)
