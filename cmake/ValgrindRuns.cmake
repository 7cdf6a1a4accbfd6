# From the native tree: the stress test and the protocol state test built
# once more without sanitizers (valgrind and AddressSanitizer do not mix)
# and with the spin lock's DRD annotations, and registered with ctest to run
# under valgrind's DRD. Valgrind runs one thread at a time, so the stress
# test runs few rounds there; the annotated lock gives up the processor as
# it is taken, so that each run meets the lock held many times.
include(ExternalProject)
find_program(KORVANE_VALGRIND valgrind REQUIRED)

set(KORVANE_VALGRIND_DIR ${CMAKE_BINARY_DIR}/valgrind)
set(KORVANE_VALGRIND_TARGETS korvane_stress_tests korvane_protocol_state_tests)
ExternalProject_Add(korvane_valgrind_build
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${KORVANE_VALGRIND_DIR}
  CMAKE_ARGS
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DCMAKE_CXX_FLAGS=-DKORVANE_VALGRIND_ANNOTATIONS
    -DKORVANE_SANITIZE=OFF
    -DKORVANE_WINE_SUITE=OFF
    -DKORVANE_FUZZ=OFF
    -DKORVANE_BENCHMARKS=OFF
    -DKORVANE_VALGRIND_RUNS=OFF
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${KORVANE_VALGRIND_DIR} --target ${KORVANE_VALGRIND_TARGETS}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)

# Any race DRD reports fails the run, as does a failed check. Fair
# scheduling hands the processor to the next waiting thread at each yield.
set(KORVANE_DRD ${KORVANE_VALGRIND} --tool=drd --fair-sched=yes --error-exitcode=99 --quiet)

add_test(NAME valgrind.drd.Stress COMMAND ${CMAKE_COMMAND} -E env KORVANE_STRESS_ROUNDS=300
  ${KORVANE_DRD} ${KORVANE_VALGRIND_DIR}/bin/korvane_stress_tests)
# The reply limits' tests count answers against the wall clock and run on
# one thread: under DRD, some fifty times slower, their bursts refill while
# they are drawn, and they have nothing to race. They run in the sanitizer
# build; DRD takes the bindings, which are decided across threads.
add_test(NAME valgrind.drd.ProtocolState COMMAND ${KORVANE_DRD} ${KORVANE_VALGRIND_DIR}/bin/korvane_protocol_state_tests
  --gtest_filter=-ReplyLimits.*)
set_tests_properties(valgrind.drd.Stress valgrind.drd.ProtocolState PROPERTIES TIMEOUT 240)
