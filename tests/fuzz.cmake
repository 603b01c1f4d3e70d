# libFuzzer targets. The project compiler may be g++, which has no libFuzzer;
# then a fuzzer is built by clang++ directly when it is installed. Each gets a
# short run in every test pass; longer runs by hand, e.g. -runs=5000000.
#   tv_add_fuzzer(name SOURCES ... [LINK target...] [CLANG_ARGS ...] [DEPENDS ...] [RUN_ARGS ...])
include_guard(GLOBAL)
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-fsanitize=fuzzer")
check_cxx_source_compiles(
  "#include <cstddef>\nextern \"C\" int LLVMFuzzerTestOneInput(const unsigned char*, std::size_t) { return 0; }"
  TV_CXX_HAS_LIBFUZZER)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT TV_CXX_HAS_LIBFUZZER)
  find_program(TV_CLANGXX NAMES clang++ clang++-14)
  if(TV_CLANGXX)
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo
      "#include <cstddef>\nextern \"C\" int LLVMFuzzerTestOneInput(const unsigned char*, std::size_t) { return 0; }"
      OUTPUT_FILE ${CMAKE_BINARY_DIR}/fuzz_probe.cpp)
    execute_process(COMMAND ${TV_CLANGXX} -fsanitize=fuzzer ${CMAKE_BINARY_DIR}/fuzz_probe.cpp
                            -o ${CMAKE_BINARY_DIR}/fuzz_probe
                    RESULT_VARIABLE TV_CLANG_FUZZ_RC OUTPUT_QUIET ERROR_QUIET)
  endif()
endif()
set(TV_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -g -O1)

function(tv_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LINK;CLANG_ARGS;DEPENDS;RUN_ARGS" ${ARGN})
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/fuzz/${name})
  if(TV_CXX_HAS_LIBFUZZER)
    add_executable(${name} ${F_SOURCES})
    target_compile_options(${name} PRIVATE ${TV_FUZZ_FLAGS})
    target_link_options(${name} PRIVATE ${TV_FUZZ_FLAGS})
    target_include_directories(${name} PRIVATE ${TV_SOURCE_ROOT}/src)
    target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json ${F_LINK})
    set(bin $<TARGET_FILE:${name}>)
  elseif(TV_CLANGXX AND TV_CLANG_FUZZ_RC EQUAL 0)
    add_custom_command(
      OUTPUT ${bin}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/fuzz
      COMMAND ${TV_CLANGXX} -std=c++20 ${TV_FUZZ_FLAGS} -I${TV_SOURCE_ROOT}/src ${F_SOURCES} ${F_CLANG_ARGS} -o ${bin}
      DEPENDS ${F_SOURCES} ${F_DEPENDS}
      COMMENT "Building ${name} with clang++"
      VERBATIM)
    add_custom_target(${name} ALL DEPENDS ${bin})
  else()
    message(STATUS "${name} skipped: no compiler with -fsanitize=fuzzer (install clang)")
    return()
  endif()
  add_test(NAME ${name}
           COMMAND ${bin} -runs=200000 -max_total_time=60 ${F_RUN_ARGS}
                   -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}-
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
