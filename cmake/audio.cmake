# Microphone capture: the x11 backend speaks to the desktop's sound server
# through libpulse (PulseAudio, or PipeWire's pulse server). Only its headers
# are used at build time: the library is opened when the microphone is first
# asked about, so a start does not load it.
pkg_check_modules(PULSE REQUIRED libpulse)
target_include_directories(tv_platform_x11 PRIVATE ${PULSE_INCLUDE_DIRS})
target_compile_options(tv_platform_x11 PRIVATE ${PULSE_CFLAGS_OTHER})
target_link_libraries(tv_platform_x11 PUBLIC ${CMAKE_DL_LIBS})
