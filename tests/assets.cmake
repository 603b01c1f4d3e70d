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

# libFuzzer over the request path.
include(${TV_ASSET_TESTS}/fuzz.cmake)
tv_add_fuzzer(fuzz_asset_paths
  SOURCES ${TV_ASSET_TESTS}/fuzz/fuzz_asset_paths.cpp ${TV_SOURCE_ROOT}/src/config/assets.cpp
  LINK tv_assets_fixture
  CLANG_ARGS -I${TV_ASSET_TESTS} ${BROTLIDEC_CFLAGS} ${SODIUM_CFLAGS}
             ${CMAKE_BINARY_DIR}/generated/tv_assets_fixture_table.cpp ${BROTLIDEC_LINK_LIBRARIES} ${SODIUM_LINK_LIBRARIES}
  DEPENDS ${CMAKE_BINARY_DIR}/generated/tv_assets_fixture_table.cpp ${CMAKE_BINARY_DIR}/generated/tv_assets_fixture_table.bin
          ${TV_SOURCE_ROOT}/src/config/assets.hpp ${TV_SOURCE_ROOT}/src/config/asset_table_layout.hpp
          ${TV_ASSET_TESTS}/asset_fixture.hpp
  RUN_ARGS -dict=${TV_ASSET_TESTS}/fuzz/paths.dict)
