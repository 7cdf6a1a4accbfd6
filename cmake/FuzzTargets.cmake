# From the native tree: build the fuzz targets with clang (tests/fuzz) and
# run each for a bounded time as a test, from its seed corpus in the
# repository; a crash or a failed check fails the test.
include(ExternalProject)
find_program(KORVANE_CLANG NAMES clang-14 clang REQUIRED)
find_program(KORVANE_CLANGXX NAMES clang++-14 clang++ REQUIRED)
set(KORVANE_FUZZ_SECONDS 60 CACHE STRING "Seconds each fuzz target runs under ctest")
set(KORVANE_QUERY_FUZZ_SECONDS 20 CACHE STRING "Seconds each of korvane-query's fuzz targets runs under ctest")

set(KORVANE_FUZZ_DIR ${CMAKE_BINARY_DIR}/fuzz)
ExternalProject_Add(korvane_fuzz
  SOURCE_DIR ${PROJECT_SOURCE_DIR}/tests/fuzz
  BINARY_DIR ${KORVANE_FUZZ_DIR}
  CMAKE_ARGS -DCMAKE_C_COMPILER=${KORVANE_CLANG} -DCMAKE_CXX_COMPILER=${KORVANE_CLANGXX}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)

set(KORVANE_FUZZ_MODULE_TARGETS ReceiveHook OptionsFile AddressFile)
set(KORVANE_FUZZ_QUERY_TARGETS QueryReply ServerList WatchChanges MetricsPage ExporterRequest)
foreach(target ${KORVANE_FUZZ_MODULE_TARGETS} ${KORVANE_FUZZ_QUERY_TARGETS})
  set(seconds ${KORVANE_FUZZ_SECONDS})
  if(target IN_LIST KORVANE_FUZZ_QUERY_TARGETS)
    set(seconds ${KORVANE_QUERY_FUZZ_SECONDS})
  endif()
  add_test(NAME fuzz.${target}
    COMMAND ${CMAKE_COMMAND}
            -DFUZZER=${KORVANE_FUZZ_DIR}/bin/${target}Fuzz
            -DSEEDS=${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${target}
            -DDICT=${PROJECT_SOURCE_DIR}/tests/fuzz/${target}.dict
            -DWORK=${KORVANE_FUZZ_DIR}/run/${target}
            -DSECONDS=${seconds}
            -P ${PROJECT_SOURCE_DIR}/cmake/RunFuzzTarget.cmake)
  math(EXPR timeout "${seconds} + 120")
  set_tests_properties(fuzz.${target} PROPERTIES TIMEOUT ${timeout} LABELS fuzz)
endforeach()
