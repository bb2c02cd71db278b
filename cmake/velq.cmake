# velq_library(NAME [DEPS ...] [EXCLUDE file ...])
#   A static library of every .cpp in the calling directory. Include paths are
#   rooted at src/, so headers are included as "component/module.h".
function(velq_library name)
  cmake_parse_arguments(A "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(x IN LISTS A_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# velq_unit_test(NAME DEPS ...)
#   One GoogleTest binary of every .cpp in the calling directory, run by ctest.
#   VELQ_SOURCE_DIR (velq_source_dir.h) lets a test find tests/fixtures. Its
#   main (tests/unit/test_support/test_main.cpp) gives each run a temporary
#   HOME, XDG directories and config home.
function(velq_unit_test name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    message(STATUS "velq: ${name} has no sources yet; skipped")
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock velq_test_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()
