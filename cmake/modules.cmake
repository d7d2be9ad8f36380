# Build helpers shared by every module.
#
# meridel_module(NAME [SHARED] [DEPS lib...] [SYSTEM_DEPS lib...])
#   One static library (SHARED: one shared library, for state that every module of a process
#   must see once) from the folder's *.cc files; its tests/*.cc form one GoogleTest program,
#   and each fuzz/*_fuzz.cc a libFuzzer program (in the MERIDEL_FUZZ build only).
# meridel_program(NAME SOURCES file... [DEPS lib...])
#   A program of the product or a tool (not built in the MERIDEL_FUZZ tree).
# meridel_shared_library(NAME SOURCES file... EXPORTS version-script [DEPS lib...])
#   A shared library for outside hosts: hidden visibility, only the version script's names
#   exported.

include(CTest)

option(MERIDEL_WERROR "Treat warnings as errors (our CI builds)" OFF)

set(MERIDEL_WARNINGS -Wall -Wextra)
if(MERIDEL_WERROR)
    list(APPEND MERIDEL_WARNINGS -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12 reports impossible overlaps inside std::string's own copies when optimising
    # (-Wrestrict false positives, fixed in GCC 13).
    list(APPEND MERIDEL_WARNINGS -Wno-restrict)
endif()
if(MERIDEL_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
if(MERIDEL_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
    add_custom_target(fuzzers)
else()
    find_package(GTest REQUIRED)
    include(GoogleTest)
endif()

# Every module library, so that benchmarks and tools can link "everything".
add_library(meridel_libs INTERFACE)

# The leak checker's suppressions: one list (testing/lsan/suppressions.txt) made into the source
# MERIDEL_LSAN_SUPPRESSIONS, which every test program compiles in (and hands on to the programs
# it starts); an edit of the list configures again.
set(MERIDEL_LSAN_LIST ${PROJECT_SOURCE_DIR}/testing/lsan/suppressions.txt)
set(MERIDEL_LSAN_SUPPRESSIONS ${PROJECT_BINARY_DIR}/testing/lsan/suppressions.cc)
file(READ ${MERIDEL_LSAN_LIST} MERIDEL_LSAN_TEXT)
configure_file(${PROJECT_SOURCE_DIR}/testing/lsan/suppressions.cc.in ${MERIDEL_LSAN_SUPPRESSIONS}
               @ONLY)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${MERIDEL_LSAN_LIST})
# What every test program compiles in: the suppressions above and the address sanitizer's
# settings of the tests (testing/asan/default_options.cc).
set(MERIDEL_TEST_SOURCES ${MERIDEL_LSAN_SUPPRESSIONS}
    ${PROJECT_SOURCE_DIR}/testing/asan/default_options.cc)

function(meridel_module name)
    cmake_parse_arguments(M "SHARED" "" "DEPS;SYSTEM_DEPS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
    if(M_SHARED)
        add_library(${name} SHARED ${sources})
    else()
        add_library(${name} STATIC ${sources})
    endif()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${MERIDEL_WARNINGS})
    target_link_libraries(${name} PUBLIC ${M_DEPS} ${M_SYSTEM_DEPS})
    target_link_libraries(meridel_libs INTERFACE ${name})

    if(MERIDEL_FUZZ)
        file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cc)
        foreach(src ${fuzzers})
            get_filename_component(fname ${src} NAME_WE)
            add_executable(${fname} ${src})
            target_compile_options(${fname} PRIVATE ${MERIDEL_WARNINGS})
            target_link_libraries(${fname} PRIVATE ${name})
            target_link_options(${fname} PRIVATE -fsanitize=fuzzer)
            set_target_properties(${fname} PROPERTIES
                RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
            add_dependencies(fuzzers ${fname})
        endforeach()
        return()
    endif()

    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cc)
    if(tests)
        add_executable(${name}_tests ${tests} ${MERIDEL_TEST_SOURCES})
        target_compile_options(${name}_tests PRIVATE ${MERIDEL_WARNINGS})
        target_link_libraries(${name}_tests PRIVATE ${name} testing GTest::gtest GTest::gmock
                              GTest::gtest_main)
        gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
                             PROPERTIES ENVIRONMENT "MERIDEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    endif()
endfunction()

function(meridel_program name)
    cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
    if(MERIDEL_FUZZ)
        return()
    endif()
    add_executable(${name} ${M_SOURCES})
    target_compile_options(${name} PRIVATE ${MERIDEL_WARNINGS})
    target_link_libraries(${name} PRIVATE ${M_DEPS})
endfunction()

function(meridel_shared_library name)
    cmake_parse_arguments(M "" "EXPORTS" "SOURCES;DEPS" ${ARGN})
    if(MERIDEL_FUZZ)
        return()
    endif()
    add_library(${name} SHARED ${M_SOURCES})
    target_compile_options(${name} PRIVATE ${MERIDEL_WARNINGS})
    target_link_libraries(${name} PRIVATE ${M_DEPS})
    set_target_properties(${name} PROPERTIES C_VISIBILITY_PRESET hidden
                          CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    target_link_options(${name} PRIVATE -Wl,--version-script=${M_EXPORTS} -Wl,--no-undefined)
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${M_EXPORTS})
endfunction()

# meridel_store_tests(TARGET [PGSQL_ONLY])
#   Registers a module's test program once more per SQL store ("sqlite:" and "pgsql:" test name
#   prefixes): its tests that use the store (testing/store_env.h) then run against that database.
#   PGSQL_ONLY: the program's own run uses SQLite already.
#   The PostgreSQL runs use the cluster that the "pgsql" test fixture starts and stops.
set(MERIDEL_PGSQL_STATE ${CMAKE_BINARY_DIR}/pgsql-cluster)
function(meridel_store_tests target)
    cmake_parse_arguments(M "PGSQL_ONLY" "" "" ${ARGN})
    if(MERIDEL_FUZZ OR NOT TARGET ${target})
        return()
    endif()
    if(NOT M_PGSQL_ONLY)
        gtest_discover_tests(${target} TEST_PREFIX "sqlite:" DISCOVERY_TIMEOUT 60
                             PROPERTIES ENVIRONMENT "MERIDEL_TEST_STORE=sqlite")
    endif()
    gtest_discover_tests(${target} TEST_PREFIX "pgsql:" DISCOVERY_TIMEOUT 60
                         PROPERTIES FIXTURES_REQUIRED pgsql ENVIRONMENT
                         "MERIDEL_TEST_STORE=pgsql:${MERIDEL_PGSQL_STATE}/connect")
endfunction()
