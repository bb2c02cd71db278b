# Precompiled headers: every library, unit test and bench of a tree reuses
# one, compiled once (cmake/pch/velq_precompiled.h: the standard headers,
# fmt and nlohmann/json; the test binaries' adds GoogleTest). velq_pch also
# holds the one copy of the templates that header declares extern, so every
# target that uses it links it. Units compiled with other flags (the fuzz
# coverage builds) parse the headers as before.
# Not in optimised trees (Release, the -O1 TSan tree): there GCC 12 reports
# -Warray-bounds inside libstdc++ after a precompiled header, which -Werror
# turns into errors.
option(VELQ_PCH "Build with precompiled headers (unoptimised trees)" ON)
set(VELQ_USE_PCH ${VELQ_PCH})
if(CMAKE_BUILD_TYPE MATCHES "Rel" OR VELQ_TSAN)
  set(VELQ_USE_PCH OFF)
endif()
add_library(velq_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/pch/velq_precompiled.cpp)
target_include_directories(velq_pch PUBLIC ${CMAKE_CURRENT_LIST_DIR}/pch)
target_link_libraries(velq_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt)
if(VELQ_USE_PCH)
  target_precompile_headers(velq_pch PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:<velq_precompiled.h>>")
endif()

# velq_reuse_pch(TARGET [FROM host])
#   TARGET's units start from the precompiled header of host (velq_pch).
function(velq_reuse_pch target)
  cmake_parse_arguments(A "" "FROM" "" ${ARGN})
  if(NOT A_FROM)
    set(A_FROM velq_pch)
  endif()
  target_link_libraries(${target} PRIVATE velq_pch)
  if(VELQ_USE_PCH)
    target_precompile_headers(${target} REUSE_FROM ${A_FROM})
  endif()
endfunction()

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
  velq_reuse_pch(${name})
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
  velq_reuse_pch(${name} FROM velq_test_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()
