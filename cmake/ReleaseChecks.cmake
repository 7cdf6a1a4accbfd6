# Checks of the DLL as it ships, from the native tree: its import table,
# timestamp, export and size, and two builds in different folders giving
# the same bytes.
add_test(NAME release.dll COMMAND ${PROJECT_SOURCE_DIR}/tools/check-dll.sh ${KORVANE_WIN32_DIR}/bin/Korvane.dll)
add_test(NAME release.reproducible COMMAND ${PROJECT_SOURCE_DIR}/tools/check-reproducible.sh)
set_tests_properties(release.reproducible PROPERTIES TIMEOUT 300)
