# The libFuzzer targets are built by clang in a tree of their own (build/<tree>/fuzz) and each
# runs as one test of this tree's suite: a bounded number of inputs grown from its committed seed
# corpus, fuzz/corpus/<target>/ beside its source.

find_program(CLANGXX clang++)
if(NOT CLANGXX)
    message(WARNING "clang++ not found: the fuzz targets are not built or run")
    return()
endif()

include(ExternalProject)
ExternalProject_Add(fuzz_tree
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/fuzz
    CMAKE_ARGS -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMERIDEL_FUZZ=ON -DMERIDEL_WERROR=${MERIDEL_WERROR}
               -DCMAKE_CXX_COMPILER=${CLANGXX} -DCMAKE_C_COMPILER=clang
    # Configure again on every build, so that a module folder added since picks up its targets.
    BUILD_COMMAND ${CMAKE_COMMAND} <BINARY_DIR>
          COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target fuzzers
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    USES_TERMINAL_BUILD ON)

set(MERIDEL_FUZZ_RUNS 20000 CACHE STRING "Inputs each fuzz target runs in the test suite")

# Module folders sit one or two levels deep (common/, server/cache/).
file(GLOB fuzz_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/*/fuzz/*_fuzz.cc
     ${PROJECT_SOURCE_DIR}/*/*/fuzz/*_fuzz.cc)
list(FILTER fuzz_sources EXCLUDE REGEX "/build/")
foreach(src ${fuzz_sources})
    get_filename_component(fname ${src} NAME_WE)
    get_filename_component(fdir ${src} DIRECTORY)
    set(work ${CMAKE_BINARY_DIR}/fuzz/work/${fname})
    file(MAKE_DIRECTORY ${work})
    add_test(NAME fuzz.${fname}
             COMMAND ${CMAKE_BINARY_DIR}/fuzz/fuzzers/${fname} -runs=${MERIDEL_FUZZ_RUNS} -seed=1
                     -max_len=4096 ${work} ${fdir}/corpus/${fname})
    set_tests_properties(fuzz.${fname} PROPERTIES LABELS fuzz TIMEOUT 600)
endforeach()
