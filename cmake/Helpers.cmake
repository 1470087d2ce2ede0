# GCC 12 misreads Asio's coroutine-frame allocator as a mismatched new/delete.
function(ph_coroutine_warnings target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
endfunction()

# ph_library(name [COROUTINES] SOURCES... DEPS...): one static library per subsystem.
# COROUTINES quiets GCC 12's false mismatched new/delete warning on coroutine-heavy code.
function(ph_library name)
  cmake_parse_arguments(A "COROUTINES" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  if(A_COROUTINES)
    ph_coroutine_warnings(${name})
  endif()
endfunction()

# ph_test(name [COROUTINES] SOURCES... DEPS...): one GoogleTest executable registered with CTest.
function(ph_test name)
  if(NOT PORTHOP_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "COROUTINES" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(A_COROUTINES)
    ph_coroutine_warnings(${name})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 600)
endfunction()
