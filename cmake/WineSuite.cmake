# From the native tree: cross-build the DLL and the Wine suite, and register
# each Wine test with ctest, run in a private Wine prefix.
include(ExternalProject)
find_program(KORVANE_WINE wine REQUIRED)
find_program(KORVANE_WINEBOOT wineboot REQUIRED)

set(KORVANE_WIN32_DIR ${CMAKE_BINARY_DIR}/win32)
ExternalProject_Add(korvane_win32
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${KORVANE_WIN32_DIR}
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-i686.cmake
    -DCMAKE_BUILD_TYPE=MinSizeRel
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)

set(KORVANE_WINE_ENV
  WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix
  WINEDEBUG=-all
  WINEDLLOVERRIDES=mscoree,mshtml=
  WINEARCH=win32)

add_test(NAME wine.prefix COMMAND ${CMAKE_COMMAND} -E env ${KORVANE_WINE_ENV} ${KORVANE_WINEBOOT} --init)
set_tests_properties(wine.prefix PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 300)

set(KORVANE_WINE_SUITE_SOURCE ${PROJECT_SOURCE_DIR}/tests/wine/WineSuite.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KORVANE_WINE_SUITE_SOURCE})
file(STRINGS ${KORVANE_WINE_SUITE_SOURCE} KORVANE_WINE_TEST_LINES REGEX "^TEST(_F)?\\(")
# Wine takes its code pages from the locale (no Linux locale needs to be
# installed): US English, OEM code page 437, for every test but those of a
# fixture whose name ends in CodePage932, which run with a Japanese locale
# and so the double-byte OEM code page 932.
foreach(line IN LISTS KORVANE_WINE_TEST_LINES)
  string(REGEX REPLACE "^TEST(_F)?\\(([A-Za-z0-9_]+), *([A-Za-z0-9_]+)\\).*" "\\2.\\3" name "${line}")
  set(locale LC_ALL=en_US.UTF-8)
  if(name MATCHES "^[A-Za-z0-9_]*CodePage932\\.")
    set(locale LC_ALL=ja_JP.UTF-8)
  endif()
  add_test(NAME wine.${name}
    COMMAND ${CMAKE_COMMAND} -E env ${KORVANE_WINE_ENV} ${locale}
            ${KORVANE_WINE} ${KORVANE_WIN32_DIR}/bin/korvane_wine_tests.exe --gtest_filter=${name})
  set_tests_properties(wine.${name} PROPERTIES
    FIXTURES_REQUIRED wine_prefix
    PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] 1 test\\."
    FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\]"
    TIMEOUT 120)
endforeach()

# The Linux korvane-query against the real DLL in a simulated server and
# client under Wine, and the single-instance walk through each feature.
add_test(NAME wine.QueryEndToEnd
  COMMAND ${CMAKE_COMMAND} -E env ${KORVANE_WINE_ENV}
          ${PROJECT_SOURCE_DIR}/tests/e2e/QueryEndToEnd.sh ${KORVANE_WINE}
          ${KORVANE_WIN32_DIR}/bin/korvane_host.exe $<TARGET_FILE:korvane-query>)
set_tests_properties(wine.QueryEndToEnd PROPERTIES
  FIXTURES_REQUIRED wine_prefix PASS_REGULAR_EXPRESSION "end to end: PASSED" TIMEOUT 120)
# The Windows korvane-query's exporter and watch mode, driven by the native
# monitoring tests.
add_test(NAME wine.QueryExporter
  COMMAND ${CMAKE_COMMAND} -E env ${KORVANE_WINE_ENV} KORVANE_WINE=${KORVANE_WINE}
          KORVANE_QUERY_EXE=${KORVANE_WIN32_DIR}/bin/korvane-query.exe
          $<TARGET_FILE:korvane_query_monitor_tests> --gtest_filter=WindowsBuild.*)
set_tests_properties(wine.QueryExporter PROPERTIES
  FIXTURES_REQUIRED wine_prefix PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] 1 test\\." FAIL_REGULAR_EXPRESSION "SKIPPED|FAILED" TIMEOUT 180)
# Hostile cases against the real DLL (tools/hostile.sh runs them in full);
# the challenge floods come from the native build of the same program.
add_test(NAME wine.Hostile
  COMMAND ${CMAKE_COMMAND} -E env ${KORVANE_WINE_ENV} ${KORVANE_WINE} ${KORVANE_WIN32_DIR}/bin/korvane_hostile.exe --quick
          --native-flooder $<TARGET_FILE:korvane_hostile>)
set_tests_properties(wine.Hostile PROPERTIES
  FIXTURES_REQUIRED wine_prefix RUN_SERIAL ON PASS_REGULAR_EXPRESSION "hostile: every target met" TIMEOUT 900)
add_test(NAME wine.DemoWalkthrough
  COMMAND ${CMAKE_COMMAND} -E env ${KORVANE_WINE_ENV} ${KORVANE_WINE} ${KORVANE_WIN32_DIR}/bin/korvane_demo.exe)
set_tests_properties(wine.DemoWalkthrough PROPERTIES
  FIXTURES_REQUIRED wine_prefix PASS_REGULAR_EXPRESSION "every step behaved as expected" TIMEOUT 120)
