# Warnings and sanitizers as INTERFACE targets, linked PRIVATE into every target.
option(BRIMLET_WERROR "Treat warnings as errors" OFF)
set(SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address,undefined or thread")

option(BRIMLET_FUZZ "Build the libFuzzer targets in fuzz/ (clang only; every library gets coverage instrumentation)" OFF)
if(BRIMLET_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "BRIMLET_FUZZ needs clang: configure with CC=clang CXX=clang++ (see scripts/fuzz.sh)")
  endif()
  if(NOT SANITIZE)
    set(SANITIZE "address,undefined" CACHE STRING "Sanitizers to build with, e.g. address,undefined or thread" FORCE)
  endif()
endif()

add_library(project_options INTERFACE)
target_compile_features(project_options INTERFACE cxx_std_20)
if(BRIMLET_FUZZ)
  target_compile_options(project_options INTERFACE -fsanitize=fuzzer-no-link)
endif()
if(SANITIZE)
  target_compile_options(project_options INTERFACE -fsanitize=${SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(project_options INTERFACE -fsanitize=${SANITIZE})
  # ThreadSanitizer does not model std::atomic_thread_fence, which Asio uses;
  # g++ warns about every such fence in the headers.
  if(SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(project_options INTERFACE -Wno-tsan)
    # g++ 12's ThreadSanitizer runtime does not intercept pthread_mutex_clocklock,
    # which std::timed_mutex uses for steady-clock waits: it would take every
    # such lock for a misuse. This header makes the library use the timed lock
    # it does intercept.
    target_compile_options(project_options INTERFACE
      $<$<COMPILE_LANGUAGE:CXX>:-include ${PROJECT_SOURCE_DIR}/cmake/TsanClockLock.h>)
  endif()
  # The vptr check reads type information through a pipe it opens; when every
  # descriptor is taken (which the server is tested to survive), the pipe fails
  # and the check reports sound virtual calls as calls on bad objects.
  if(SANITIZE MATCHES "undefined")
    target_compile_options(project_options INTERFACE -fno-sanitize=vptr)
  endif()
endif()

add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wnon-virtual-dtor -Wold-style-cast>)
if(BRIMLET_WERROR)
  target_compile_options(project_warnings INTERFACE -Werror)
  # g++ 12 reports a false -Wrestrict inside std::string's operator+ at -O3; keep it a warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(project_warnings INTERFACE -Wno-error=restrict)
  endif()
endif()

# brimlet_library(name DEPS dep...): one static library from every source file in
# src/<name>, with the dependencies it is allowed to use.
function(brimlet_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    add_library(brimlet_${name} INTERFACE)
    target_include_directories(brimlet_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(brimlet_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(brimlet_${name} STATIC ${srcs})
  target_include_directories(brimlet_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(brimlet_${name} PUBLIC ${ARG_DEPS} PRIVATE project_options project_warnings ${ARG_PRIVATE_DEPS})
endfunction()

# brimlet_tests(name LIBS lib...): one GoogleTest executable from tests/<name>/*.cpp.
function(brimlet_tests name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_tests ${srcs})
  target_link_libraries(${name}_tests PRIVATE ${ARG_LIBS} brimlet_test_support GTest::gtest GTest::gmock GTest::gtest_main project_options project_warnings)
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
