# Box capture: PNG encoding (libdeflate with our own chunk writer) and Base64
# (libsodium) in the core. The x11 backend's shared-memory screen copy comes
# from libXext, which the X11 package list already brings.
pkg_check_modules(CAPTURE_DEFLATE REQUIRED IMPORTED_TARGET libdeflate)
pkg_check_modules(CAPTURE_SODIUM REQUIRED IMPORTED_TARGET libsodium)
target_link_libraries(tv_core PUBLIC PkgConfig::CAPTURE_DEFLATE PkgConfig::CAPTURE_SODIUM)
