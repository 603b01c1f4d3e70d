# The shell's HTTP fetch (libcurl), the desktop's link opener (GIO), and the
# time-outs every fetch keeps. Tests build with a short stall time-out so a
# stalled answer is seen to end without waiting a minute.
# Only libcurl's headers are used at build time: the shell opens the library
# itself once the first window is up, so loading it costs no start.
pkg_check_modules(CURL REQUIRED libcurl)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
set(TESSIVANE_FETCH_CONNECT_SECS 15 CACHE STRING "connect time-out of the shell's HTTP fetch, seconds")
set(TESSIVANE_FETCH_STALL_SECS 60 CACHE STRING "a fetch that moves no byte for this many seconds ends")
set(TESSIVANE_FETCH_DEADLINE_SECS 60 CACHE STRING "a page's fetch that has not ended after this many seconds ends")
target_include_directories(tv_shell_gtk PRIVATE ${CURL_INCLUDE_DIRS})
target_compile_options(tv_shell_gtk PRIVATE ${CURL_CFLAGS_OTHER})
target_compile_definitions(tv_shell_gtk PRIVATE
  TESSIVANE_FETCH_CONNECT_SECS=${TESSIVANE_FETCH_CONNECT_SECS}
  TESSIVANE_FETCH_STALL_SECS=${TESSIVANE_FETCH_STALL_SECS}
  TESSIVANE_FETCH_DEADLINE_SECS=${TESSIVANE_FETCH_DEADLINE_SECS})
target_link_libraries(tv_platform_x11 PUBLIC PkgConfig::GIO)
# The return-link hook says on stdout what it received in test builds, so the
# desktop tests can see the exact link before the sign-in handler exists.
if(TESSIVANE_TEST_HOOKS)
  target_compile_definitions(tv_core PRIVATE TESSIVANE_TEST_HOOKS=1)
endif()
