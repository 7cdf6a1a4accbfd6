# Checks of the DLL as it ships, from the native tree: its import table,
# timestamp, export and size, and two builds in different folders giving
# the same bytes.
add_test(NAME release.dll COMMAND ${PROJECT_SOURCE_DIR}/tools/check-dll.sh ${KORVANE_WIN32_DIR}/bin/Korvane.dll)
add_test(NAME release.reproducible COMMAND ${PROJECT_SOURCE_DIR}/tools/check-reproducible.sh)
set_tests_properties(release.reproducible PROPERTIES TIMEOUT 300)
# The receive hook's ordinary path in the DLL: at most thirteen instructions,
# recvfrom called through the DLL's own import, found by the linker's map.
add_test(NAME release.hook_path
  COMMAND ${PROJECT_SOURCE_DIR}/tools/check-hook-path.sh
          ${KORVANE_WIN32_DIR}/bin/Korvane.dll ${KORVANE_WIN32_DIR}/src/Korvane.map 13)

# The Wine benchmark of the shipped DLL, a few rounds only: it must run
# through and deliver every datagram; its figures mean something only in a
# full run (README).
add_test(NAME wine.BenchSmoke
  COMMAND ${CMAKE_COMMAND} -E env ${KORVANE_WINE_ENV} ${KORVANE_WINE} ${KORVANE_WIN32_DIR}/bin/korvane_wine_bench.exe 3 20)
set_tests_properties(wine.BenchSmoke PROPERTIES
  FIXTURES_REQUIRED wine_prefix PASS_REGULAR_EXPRESSION "every receive gave the whole datagram" TIMEOUT 120)
