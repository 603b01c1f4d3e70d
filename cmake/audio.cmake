# Microphone capture: the x11 backend speaks to the desktop's sound server
# through libpulse (PulseAudio, or PipeWire's pulse server).
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
target_link_libraries(tv_platform_x11 PUBLIC PkgConfig::PULSE)
