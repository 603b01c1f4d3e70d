# Benchmark of the asset request handler: the largest embedded page, the embedded
# asset nearest 1 MB, and a synthetic 1 MB asset (so the numbers exist even
# before the page set is complete).
function(tv_bench_assets_finish)
  if(NOT TARGET bench_assets)
    add_executable(bench_assets ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/bench_assets.cpp
                                ${TV_SOURCE_ROOT}/src/config/assets.cpp)
    target_link_libraries(bench_assets PRIVATE tv_assets benchmark::benchmark)
  endif()
  target_link_libraries(bench_assets PRIVATE PkgConfig::BROTLIENC)
  target_include_directories(bench_assets PRIVATE ${TV_SOURCE_ROOT}/tests)
endfunction()
cmake_language(DEFER CALL tv_bench_assets_finish)
