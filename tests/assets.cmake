# Asset-store tests: a table generated from a fixture folder for the unit tests,
# a check that the generator refuses remote scripts, and the path fuzzer.
get_filename_component(TV_ASSET_TESTS "${CMAKE_CURRENT_LIST_DIR}" ABSOLUTE)

tv_asset_table(tv_assets_fixture ${TV_ASSET_TESTS}/fixtures/assets_web fixture_assets)
# asset_fixture.hpp declares the table and the policy the tests hand the handler.
target_include_directories(tv_assets_fixture PUBLIC ${TV_ASSET_TESTS})

# unit_tests may be defined after this file is included; link once the folder is done.
function(tv_link_asset_fixture)
  if(TARGET unit_tests)
    target_link_libraries(unit_tests PRIVATE tv_assets_fixture)
  endif()
endfunction()
cmake_language(DEFER CALL tv_link_asset_fixture)

add_test(NAME assets_gen_refuses_remote_script
         COMMAND tv_asset_gen --web ${TV_ASSET_TESTS}/fixtures/assets_web_remote_script
                 --cpp ${CMAKE_CURRENT_BINARY_DIR}/remote_script_table.cpp
                 --blob ${CMAKE_CURRENT_BINARY_DIR}/remote_script_table.bin --function remote_assets)
set_tests_properties(assets_gen_refuses_remote_script PROPERTIES
                     PASS_REGULAR_EXPRESSION "script loaded from a remote address")

# libFuzzer over the request path. The project compiler may be g++, which has no
# libFuzzer; then the fuzzer is built by clang++ directly when it is installed.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-fsanitize=fuzzer")
check_cxx_source_compiles(
  "#include <cstddef>\nextern \"C\" int LLVMFuzzerTestOneInput(const unsigned char*, std::size_t) { return 0; }"
  TV_CXX_HAS_LIBFUZZER)
unset(CMAKE_REQUIRED_FLAGS)
set(fuzz_sources ${TV_ASSET_TESTS}/fuzz/fuzz_asset_paths.cpp ${TV_SOURCE_ROOT}/src/config/assets.cpp)
set(fuzz_flags -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -g -O1)
set(fuzz_bin ${CMAKE_CURRENT_BINARY_DIR}/fuzz/fuzz_asset_paths)
if(TV_CXX_HAS_LIBFUZZER)
  add_executable(fuzz_asset_paths ${fuzz_sources})
  target_compile_options(fuzz_asset_paths PRIVATE ${fuzz_flags})
  target_link_options(fuzz_asset_paths PRIVATE ${fuzz_flags})
  target_link_libraries(fuzz_asset_paths PRIVATE tv_assets_fixture)
  set(fuzz_bin $<TARGET_FILE:fuzz_asset_paths>)
  set(have_fuzzer ON)
else()
  find_program(TV_CLANGXX NAMES clang++ clang++-14)
  if(TV_CLANGXX)
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo
      "#include <cstddef>\nextern \"C\" int LLVMFuzzerTestOneInput(const unsigned char*, std::size_t) { return 0; }"
      OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/fuzz_probe.cpp)
    execute_process(COMMAND ${TV_CLANGXX} -fsanitize=fuzzer ${CMAKE_CURRENT_BINARY_DIR}/fuzz_probe.cpp
                            -o ${CMAKE_CURRENT_BINARY_DIR}/fuzz_probe
                    RESULT_VARIABLE probe_rc OUTPUT_QUIET ERROR_QUIET)
    if(probe_rc EQUAL 0)
      set(fixture_cpp ${CMAKE_BINARY_DIR}/generated/tv_assets_fixture_table.cpp)
      add_custom_command(
        OUTPUT ${fuzz_bin}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/fuzz
        COMMAND ${TV_CLANGXX} -std=c++20 ${fuzz_flags} -I${TV_SOURCE_ROOT}/src -I${TV_ASSET_TESTS} ${BROTLIDEC_CFLAGS} ${SODIUM_CFLAGS}
                ${fuzz_sources} ${fixture_cpp} ${BROTLIDEC_LINK_LIBRARIES} ${SODIUM_LINK_LIBRARIES} -o ${fuzz_bin}
        DEPENDS ${fuzz_sources} ${fixture_cpp} ${CMAKE_BINARY_DIR}/generated/tv_assets_fixture_table.bin
                ${TV_SOURCE_ROOT}/src/config/assets.hpp ${TV_SOURCE_ROOT}/src/config/asset_table_layout.hpp
                ${TV_ASSET_TESTS}/asset_fixture.hpp
        COMMENT "Building the asset path fuzzer with clang++"
        VERBATIM)
      add_custom_target(fuzz_asset_paths ALL DEPENDS ${fuzz_bin})
      set(have_fuzzer ON)
    endif()
  endif()
endif()
if(have_fuzzer)
  # A short run for every test pass; longer runs by hand, e.g. -runs=5000000.
  add_test(NAME fuzz_asset_paths
           COMMAND ${fuzz_bin} -runs=200000 -max_total_time=60 -dict=${TV_ASSET_TESTS}/fuzz/paths.dict
                   -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/fuzz-asset-paths-
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
else()
  message(STATUS "asset path fuzzer skipped: no compiler with -fsanitize=fuzzer (install clang)")
endif()
