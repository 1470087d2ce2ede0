# GCC 12 misreads Asio's coroutine-frame allocator as a mismatched new/delete. Set for the whole
# build: almost every library uses coroutines, and flags that differ per target would keep them
# from sharing the precompiled headers.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-mismatched-new-delete)
endif()

# Precompiled headers: ph_pch (and ph_test_pch for tests) are compiled once; every library and
# test reuses them. Their compile flags must equal the users', so flags that differ per build
# (sanitizers, fuzzing) are set for the whole build, never per target.
option(PORTHOP_PCH "Precompile the heavy headers once and reuse them in every target" ON)

function(ph_make_pch name header)
  if(NOT PORTHOP_PCH)
    return()
  endif()
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/pch.cc)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_precompile_headers(${name} PRIVATE ${header})
endfunction()

function(ph_use_pch target pch)
  if(PORTHOP_PCH AND TARGET ${pch})
    target_precompile_headers(${target} REUSE_FROM ${pch})
  endif()
endfunction()

# ph_library(name SOURCES... DEPS...): one static library per subsystem.
function(ph_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  ph_use_pch(${name} ph_pch)
endfunction()

# Options of the test code alone (PH_TEST_COMPILE_OPTIONS, set by the build type); the test
# precompiled header gets them too, so that the tests can reuse it.
function(ph_test_compile_options target)
  if(PH_TEST_COMPILE_OPTIONS AND TARGET ${target})
    target_compile_options(${target} PRIVATE ${PH_TEST_COMPILE_OPTIONS})
  endif()
endfunction()

# ph_test(name SOURCES... DEPS...): one GoogleTest executable registered with CTest.
function(ph_test name)
  if(NOT PORTHOP_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  ph_test_compile_options(${name})
  ph_use_pch(${name} ph_test_pch)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 600)
endfunction()
