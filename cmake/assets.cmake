# The embedded asset table: every file of web/ and nothing else, Brotli-compressed
# at build time by tools/asset_gen and linked into the executable.
# Paths are taken from this file's place so that the tests and benchmarks can
# include it from their own folders.
get_filename_component(TV_SOURCE_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

# The generator runs on the build machine; it shares the table layout header.
add_executable(tv_asset_gen ${TV_SOURCE_ROOT}/tools/asset_gen.cpp)
target_include_directories(tv_asset_gen PRIVATE ${TV_SOURCE_ROOT}/src)
target_link_libraries(tv_asset_gen PRIVATE PkgConfig::BROTLIENC PkgConfig::SODIUM Threads::Threads)

# tv_asset_table(<target> <folder> <function>): a static library whose generated
# source defines `const tessivane::config::AssetTable& tessivane::config::<function>()`
# over every file below <folder>. The glob only tells the build when to run the
# generator again; the generator walks the folder itself.
function(tv_asset_table target folder function)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false "${folder}/*")
  set(out_cpp ${CMAKE_BINARY_DIR}/generated/${target}_table.cpp)
  set(out_blob ${CMAKE_BINARY_DIR}/generated/${target}_table.bin)
  add_custom_command(
    OUTPUT ${out_cpp} ${out_blob}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND tv_asset_gen --web ${folder} --cpp ${out_cpp} --blob ${out_blob} --function ${function}
    DEPENDS tv_asset_gen ${inputs} ${TV_SOURCE_ROOT}/src/config/asset_table_layout.hpp
    COMMENT "Embedding ${folder}"
    VERBATIM)
  # The source pulls the blob in with .incbin, which the compiler's dependency
  # scan cannot see.
  set_source_files_properties(${out_cpp} PROPERTIES OBJECT_DEPENDS ${out_blob})
  add_library(${target} STATIC ${out_cpp})
  target_include_directories(${target} PUBLIC ${TV_SOURCE_ROOT}/src)
  target_link_libraries(${target} PUBLIC PkgConfig::BROTLIDEC PkgConfig::SODIUM)
endfunction()

tv_asset_table(tv_assets ${TV_SOURCE_ROOT}/web embedded_assets)
