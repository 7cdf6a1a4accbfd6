# Checks of the DLL as it ships, from the native tree: its import table,
# timestamp, export and size, and two builds in different folders giving
# the same bytes.
add_test(NAME release.dll COMMAND ${PROJECT_SOURCE_DIR}/tools/check-dll.sh ${KORVANE_WIN32_DIR}/bin/Korvane.dll)
add_test(NAME release.reproducible COMMAND ${PROJECT_SOURCE_DIR}/tools/check-reproducible.sh)
set_tests_properties(release.reproducible PROPERTIES TIMEOUT 300)
# The receive hook's ordinary path in the DLL: at most thirteen instructions,
# recvfrom called through the DLL's own import, found by the linker's map.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME release.hook_path
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/check-hook-path.py
          ${KORVANE_WIN32_DIR}/bin/Korvane.dll ${KORVANE_WIN32_DIR}/src/Korvane.map 13)
