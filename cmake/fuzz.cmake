# libFuzzer targets: every tests/fuzz/fuzz_*.cpp becomes build-dir/fuzz/fuzz_<name>.
# The library they drive is instrumented for coverage and checked by ASan and UBSan, so a
# finding is a crash, a sanitizer report or a broken invariant (an abort), never a guess.
option(ZT_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(NOT ZT_FUZZ)
    return()
endif()
# clang 14 lacks the builtin behind std::source_location, which the error reports rely on.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "ZT_FUZZ needs clang 16 or later: -DCMAKE_CXX_COMPILER=clang++-16")
endif()

set(zt_fuzz_checks address,undefined)
target_compile_options(zt_core PRIVATE -fsanitize=fuzzer-no-link,${zt_fuzz_checks}
    -fno-omit-frame-pointer -fno-sanitize-recover=all)
target_link_options(zt_core INTERFACE -fsanitize=${zt_fuzz_checks})

file(GLOB zt_fuzz_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_*.cpp)
foreach(source ${zt_fuzz_sources})
    get_filename_component(name ${source} NAME_WE)
    add_executable(${name} ${source})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,${zt_fuzz_checks}
        -fno-omit-frame-pointer -fno-sanitize-recover=all)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,${zt_fuzz_checks})
    target_link_libraries(${name} PRIVATE zt_core)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endforeach()
