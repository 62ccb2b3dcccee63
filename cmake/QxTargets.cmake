# Helpers that turn the subsystem folders into targets.
#
# Each subsystem folder is one object library (qx_<name>) made of every .cpp below it
# except its tests; all of them together form the shared library qx_sdk and the static
# library qx_internal, which the tests link so they can reach internals. The *_test.cpp
# files of a subsystem become one GoogleTest binary, qx_<name>_test.

set_property(GLOBAL PROPERTY QX_OBJECT_LIBS "")

# The library's files parse the standard headers they include once a build (a
# precompiled header) instead of once a file: those headers are most of what a library
# file's compile reads. Its object libraries share one header, built by the first of
# them, as they share their compile options. g++ only; the clang of the fuzz build
# compiles without. A file still includes what it uses (it must compile without), so
# nothing depends on what the precompiled header holds. The test files compile in
# batches instead (below), where a precompiled header gained nothing over the whole build.
set_property(GLOBAL PROPERTY QX_PCH_OWNER "")
option(QX_PCH "Precompile the standard headers of the library's files (g++ only)" ON)
set(QX_PCH_HEADERS <algorithm> <array> <atomic> <chrono> <cmath> <cstddef> <cstdint> <cstdio>
    <cstdlib> <cstring> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
    <random> <sstream> <stdexcept> <string> <thread> <vector>)

function(qx_library_precompiled_headers target)
  if(NOT QX_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  get_property(owner GLOBAL PROPERTY QX_PCH_OWNER)
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE ${QX_PCH_HEADERS})
    set_property(GLOBAL PROPERTY QX_PCH_OWNER ${target})
  endif()
endfunction()

set_property(GLOBAL PROPERTY QX_TEST_SUBSYSTEMS "")

include(${CMAKE_CURRENT_LIST_DIR}/QxThreadedTests.cmake)

function(qx_subsystem path)
  if(ARGN)
    message(FATAL_ERROR "qx_subsystem(${path}): unknown arguments ${ARGN}; threaded tests are "
                        "listed in cmake/QxThreadedTests.cmake")
  endif()
  set(dir ${PROJECT_SOURCE_DIR}/${path})
  if(NOT IS_DIRECTORY ${dir})
    return()
  endif()
  string(REPLACE "/" "_" name ${path})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  set(sources "")
  set(tests "")
  foreach(f IN LISTS all_sources)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    else()
      list(APPEND sources ${f})
    endif()
  endforeach()
  # The SDK folder's objects cannot take the name qx_sdk: that is the shared library.
  set(object_lib qx_${name})
  if(name STREQUAL "sdk")
    set(object_lib qx_sdk_interface)
  endif()
  if(sources)
    add_library(${object_lib} OBJECT ${sources})
    target_link_libraries(${object_lib} PUBLIC qx_deps)
    target_compile_definitions(${object_lib} PRIVATE QX_BUILDING_LIBRARY)
    qx_library_precompiled_headers(${object_lib})
    set_property(GLOBAL APPEND PROPERTY QX_OBJECT_LIBS ${object_lib})
  endif()
  if(tests)
    set_property(GLOBAL APPEND PROPERTY QX_TEST_SUBSYSTEMS ${name})
    set_property(GLOBAL PROPERTY QX_TESTS_${name} ${tests})
  endif()
endfunction()

function(qx_finish_libraries)
  get_property(libs GLOBAL PROPERTY QX_OBJECT_LIBS)
  set(objects "")
  foreach(lib IN LISTS libs)
    list(APPEND objects $<TARGET_OBJECTS:${lib}>)
  endforeach()

  add_library(qx_internal STATIC ${objects})
  target_link_libraries(qx_internal PUBLIC qx_deps)

  add_library(qx_sdk SHARED ${objects})
  target_link_libraries(qx_sdk PRIVATE qx_deps)
  target_link_options(qx_sdk PRIVATE -Wl,--no-undefined
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/qx_sdk.map)
  set_property(TARGET qx_sdk APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/qx_sdk.map)
  set_target_properties(qx_sdk PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    OUTPUT_NAME qx_sdk)
  target_include_directories(qx_sdk INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endfunction()

# Installs the shared library, the public headers (flat, under include/qx_sdk/), a
# pkg-config file and a CMake package.
function(qx_install)
  foreach(h IN LISTS ARGN)
    install(FILES ${PROJECT_SOURCE_DIR}/${h} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qx_sdk)
  endforeach()
  install(TARGETS qx_sdk EXPORT qx_sdkTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(EXPORT qx_sdkTargets NAMESPACE qx_sdk::
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qx_sdk)

  include(CMakePackageConfigHelpers)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qx_sdkConfig.cmake.in
    ${PROJECT_BINARY_DIR}/qx_sdkConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qx_sdk)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/qx_sdkConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/qx_sdkConfig.cmake ${PROJECT_BINARY_DIR}/qx_sdkConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qx_sdk)

  configure_file(${PROJECT_SOURCE_DIR}/cmake/qx_sdk.pc.in ${PROJECT_BINARY_DIR}/qx_sdk.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/qx_sdk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

# Test files compile without optimisation under the sanitizers: their code is checks
# and small fixtures, and at -O1 they took a third longer to compile than at -O0. The
# library they test, and the shared test support in testing/, keep -O1.
# Beside AddressSanitizer they also leave out UndefinedBehaviorSanitizer, which nearly
# doubled their compile time (the test files are most of the build) while the code it
# guards is the library's and testing/'s, still compiled with it. Memory errors in the
# test files themselves are still caught.
function(qx_test_compile_options target)
  if(QX_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
    if(QX_SANITIZE MATCHES "address" AND QX_SANITIZE MATCHES "undefined")
      target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
    endif()
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # Optimised, g++ 12 warns on libstdc++'s own string and vector code inlined into the
    # tests' fixture builders (a literal put before a temporary string, inserts into a
    # small vector) with sizes no run reaches: false alarms of its flow analysis. The
    # sanitizer build runs the same tests at -O0 and would report a real overrun. The
    # library itself keeps these warnings.
    target_compile_options(${target} PRIVATE -Wno-restrict -Wno-array-bounds -Wno-stringop-overflow
                                             -Wno-stringop-overread)
  endif()
endfunction()

# Test files compile in batches of QX_TEST_BATCH (CMake's unity build): one compiler run
# parses GoogleTest, the standard library and the fixtures' headers once for the batch
# instead of once per file, and those headers were over half of a test file's compile
# time. A batch shares one translation unit, so two files of a batch that give the same
# file-local name (an anonymous namespace, a static) to two definitions do not compile
# together: the later file is listed in cmake/QxTestBatches.cmake and compiles alone.
# 0 or 1 compiles every test file alone.
set(QX_TEST_BATCH 8 CACHE STRING "Test files compiled as one translation unit (0: each alone)")
include(${CMAKE_CURRENT_LIST_DIR}/QxTestBatches.cmake)

function(qx_test_batches target tests)
  foreach(f IN LISTS QX_TEST_FILES_ALONE)
    if(NOT f MATCHES "_test\\.cpp$" OR NOT EXISTS ${PROJECT_SOURCE_DIR}/${f})
      message(FATAL_ERROR "cmake/QxTestBatches.cmake lists ${f}, which is no test file")
    endif()
  endforeach()
  if(QX_TEST_BATCH LESS_EQUAL 1)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QX_TEST_BATCH})
  # A batch includes its test files as headers, and g++ then warns of every fixture that
  # derives from a class in the file's anonymous namespace: right for a header, not here.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  foreach(f IN LISTS tests)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${f})
    if(relative IN_LIST QX_TEST_FILES_ALONE)
      set_source_files_properties(${f} TARGET_DIRECTORY ${target}
                                  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# The calibration scanner model draws every sample of every line a whole calibration run
# scans (tens of thousands of samples a line, thousands of lines a run), and under the
# sanitizers at -O1 that drawing was four fifths of a run's processor time. Its sources
# compile at -O2 there and leave out UndefinedBehaviorSanitizer (as the test files do);
# AddressSanitizer and ThreadSanitizer still watch them. Family 12's mechanical run took
# 35 s of processor time before, 22 s after.
function(qx_scanner_model_compile_options target)
  if(NOT QX_SANITIZE)
    return()
  endif()
  file(GLOB model_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/testing/calibration_scanner_model*.cpp)
  set(options -O2)
  if(QX_SANITIZE MATCHES "undefined")
    list(APPEND options -fno-sanitize=undefined)
  endif()
  set_source_files_properties(${model_sources} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS "${options}")
endfunction()

function(qx_testing_library)
  file(GLOB testing_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/testing/*.cpp)
  # The scanner model's files are compiled once, for the demonstration scanner
  # (examples/calibration): their objects are taken from there.
  if(TARGET qx_calibration_scanner_model)
    get_target_property(model_sources qx_calibration_scanner_model SOURCES)
    list(REMOVE_ITEM testing_sources ${model_sources})
    list(APPEND testing_sources $<TARGET_OBJECTS:qx_calibration_scanner_model>)
  endif()
  # With the calibration example's backup of a scanner's calibration, which the whole-run
  # tests use as the example does.
  add_library(qx_testing STATIC ${testing_sources} ${PROJECT_SOURCE_DIR}/examples/calibration/calibration_backup.cpp)
  if(NOT TARGET qx_calibration_scanner_model)
    qx_scanner_model_compile_options(qx_testing)
  endif()
  target_link_libraries(qx_testing PUBLIC qx_internal GTest::gtest GTest::gmock)
  target_compile_definitions(qx_testing PUBLIC QX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()

# Settings every test process runs with: the sanitizers stop at the first report, and
# the image tools the tests compare against run on one thread. Their test images are
# small, and ImageMagick starting a thread per core for each took five times as long
# as the work itself (seconds per call while ctest runs a test per core).
set(QX_TEST_ENVIRONMENT
  "ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
  "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1"
  "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1"
  "MAGICK_THREAD_LIMIT=1"
  "OMP_NUM_THREADS=1")

set(QX_TEST_SHARDS 6 CACHE STRING "Processes over which ctest spreads each test binary's tests")

# How long one shard of a test binary may run before ctest fails it, so a test that hangs
# fails in minutes instead of holding a shard to the end. Under ASan + UBSan on two loaded
# cores (ctest running two shards at once) the slowest shards took: image 34 s, formats
# 34, filters 32, scanners 17, command 16, pipeline 11, access 10, the rest 6 or less.
# Each limit is seven times that or more, for ThreadSanitizer's slower runs and a busier
# machine; a binary not listed yet gets the default until it has its own measurement.
set(QX_TEST_TIMEOUT_DEFAULT 300)
# The host-side processing's shards run every simulated model: under ThreadSanitizer they
# took 90-230 s on six loaded cores and one 300 s, the opening of all models alone 74 s.
# The calibration runner's shards hold the whole-run table's short rows: on two loaded
# cores (ctest -j2 pinned, the machine at load 35) its shards took 83-391 s under ASan; in
# a clean clone's test command on two quiet cores 61-198 s under ASan and 177-513 s under
# ThreadSanitizer, which two busy loops on those cores about double: their limit is over
# four times the slowest quiet one. Those figures still held seven cancels of the Harlo
# full run deep in its basic calibration (up to two minutes each under ASan, three
# quarters of the ThreadSanitizer time), long rows now, as is the Harlo mechanical run
# (over 15 minutes there, its camera adjustment stepping at the scanner's pace).
set(QX_TEST_TIMEOUTS
  image=240 formats=240 filters=240 scanners=180 command=180 pipeline=120 access=120
  runtime=120 sdk=120 engine=120 matching=120 emulation=900 calibration_runner=2400)
# The whole calibration runs of minutes (the "[long]" rows of the whole-run table, every
# family's full and mechanical run) run as tests labelled "long", the binary's long tests
# alone (QX_LONG_CALIBRATION_RUNS=only) over shards of their own; the test command runs
# them in a Release build of their own as a stage after the sanitized tests.
set(QX_LONG_TEST_BINARY calibration_runner)
set(QX_LONG_TEST_FILTER "Families/WholeRun.*")
set(QX_LONG_TEST_SHARDS 8)
set(QX_LONG_TEST_TIMEOUT 2400)
# A corpus replay (fuzz/): every input of one harness in one process; the slowest took 4 s.
set(QX_FUZZ_REPLAY_TIMEOUT 120)

function(qx_test_timeout name out)
  set(seconds ${QX_TEST_TIMEOUT_DEFAULT})
  foreach(entry IN LISTS QX_TEST_TIMEOUTS)
    if(entry MATCHES "^${name}=([0-9]+)$")
      set(seconds ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} ${seconds} PARENT_SCOPE)
endfunction()

# Those of `tests` (absolute paths) that cmake/QxThreadedTests.cmake lists.
function(qx_threaded_test_files tests out)
  set(threaded "")
  foreach(f IN LISTS tests)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${f})
    if(relative IN_LIST QX_THREADED_TEST_FILES)
      list(APPEND threaded ${f})
    endif()
  endforeach()
  set(${out} ${threaded} PARENT_SCOPE)
endfunction()

# Every test binary outside the ThreadSanitizer build carries the check that a test
# starting a thread sits in a listed file; the list goes in as generated data.
function(qx_thread_start_check)
  foreach(f IN LISTS QX_THREADED_TEST_FILES)
    if(NOT f MATCHES "_test\\.cpp$" OR NOT EXISTS ${PROJECT_SOURCE_DIR}/${f})
      message(FATAL_ERROR "cmake/QxThreadedTests.cmake lists ${f}, which is no test file")
    endif()
  endforeach()
  if(QX_SANITIZE MATCHES "thread")
    return()
  endif()
  set(entries "")
  foreach(f IN LISTS QX_THREADED_TEST_FILES)
    string(APPEND entries "    \"${f}\",\n")
  endforeach()
  list(LENGTH QX_THREADED_TEST_FILES count)
  # A parameterized test is GoogleTest's by the file of its TEST_P, but the ThreadSanitizer
  # build has it only where the file instantiating it is compiled too: the check needs
  # that file, found here by its "Prefix, Suite" (read at configure time).
  set(instantiations "")
  set(instantiation_count 0)
  get_property(names GLOBAL PROPERTY QX_TEST_SUBSYSTEMS)
  foreach(name IN LISTS names)
    get_property(tests GLOBAL PROPERTY QX_TESTS_${name})
    foreach(f IN LISTS tests)
      file(STRINGS ${f} lines REGEX "INSTANTIATE_(TYPED_)?TEST_SUITE_P\\(")
      file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${f})
      foreach(line IN LISTS lines)
        if(line MATCHES "INSTANTIATE_(TYPED_)?TEST_SUITE_P\\( *([A-Za-z0-9_]+) *, *([A-Za-z0-9_]+)")
          string(APPEND instantiations "    {\"${CMAKE_MATCH_2}/${CMAKE_MATCH_3}\", \"${relative}\"},\n")
          math(EXPR instantiation_count "${instantiation_count} + 1")
        endif()
      endforeach()
    endforeach()
  endforeach()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/threaded_test_files.cpp CONTENT
"// Generated from cmake/QxThreadedTests.cmake and the test files.
#include <cstddef>
namespace qx::testing {
struct tInstantiation {
  const char* suite;
  const char* file;
};
extern const char* const kThreadedTestFiles[];
extern const std::size_t kThreadedTestFileCount;
extern const tInstantiation kInstantiations[];
extern const std::size_t kInstantiationCount;
const char* const kThreadedTestFiles[] = {
${entries}    nullptr};
const std::size_t kThreadedTestFileCount = ${count};
const tInstantiation kInstantiations[] = {
${instantiations}    {nullptr, nullptr}};
const std::size_t kInstantiationCount = ${instantiation_count};
}  // namespace qx::testing
" @ONLY)
  add_library(qx_thread_start_check OBJECT
    ${PROJECT_SOURCE_DIR}/testing/thread_starts/thread_start_check.cpp
    ${PROJECT_BINARY_DIR}/threaded_test_files.cpp)
  target_link_libraries(qx_thread_start_check PUBLIC GTest::gtest ${CMAKE_DL_LIBS})
  target_compile_definitions(qx_thread_start_check PRIVATE QX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  qx_test_compile_options(qx_thread_start_check)
endfunction()

# One test binary per subsystem. The ThreadSanitizer build compiles only the subsystem's
# listed threaded test files into it (the library itself whole), and leaves out a
# subsystem with none: the other tests start no thread, so they have nothing to show it,
# and compiling and running them a second time cost about as much as the first build.
function(qx_subsystem_tests)
  qx_thread_start_check()
  # Linked as an object, so its start-up code runs in every test process.
  add_library(qx_test_process_folder OBJECT ${PROJECT_SOURCE_DIR}/testing/test_process_folder.cpp)
  qx_test_compile_options(qx_test_process_folder)
  add_custom_target(qx_threads_tests)
  get_property(names GLOBAL PROPERTY QX_TEST_SUBSYSTEMS)
  foreach(name IN LISTS names)
    get_property(tests GLOBAL PROPERTY QX_TESTS_${name})
    qx_threaded_test_files("${tests}" threaded)
    if(QX_SANITIZE MATCHES "thread")
      if(NOT threaded)
        continue()
      endif()
      set(tests ${threaded})
    endif()
    add_executable(qx_${name}_test ${tests})
    target_link_libraries(qx_${name}_test PRIVATE qx_testing GTest::gtest_main qx_test_process_folder)
    if(TARGET qx_thread_start_check)
      target_link_libraries(qx_${name}_test PRIVATE qx_thread_start_check)
    endif()
    qx_test_compile_options(qx_${name}_test)
    qx_test_batches(qx_${name}_test "${tests}")
    set(labels ${name})
    if(threaded)
      list(APPEND labels threads)
      add_dependencies(qx_threads_tests qx_${name}_test)
    endif()
    # A binary's tests run in QX_TEST_SHARDS processes (GoogleTest's sharding), not one
    # process each: starting a sanitized test binary cost more than most of its tests,
    # ten times the tests' own time over the suite.
    qx_test_timeout(${name} timeout)
    foreach(shard RANGE 1 ${QX_TEST_SHARDS})
      math(EXPR index "${shard} - 1")
      set(test qx_${name}_test.${shard}of${QX_TEST_SHARDS})
      add_test(NAME ${test} COMMAND qx_${name}_test --gtest_brief=1)
      set_tests_properties(${test} PROPERTIES
        LABELS "${labels}"
        ENVIRONMENT "${QX_TEST_ENVIRONMENT};GTEST_TOTAL_SHARDS=${QX_TEST_SHARDS};GTEST_SHARD_INDEX=${index}"
        TIMEOUT ${timeout})
    endforeach()
    if(name STREQUAL QX_LONG_TEST_BINARY AND NOT QX_SANITIZE MATCHES "thread")
      foreach(shard RANGE 1 ${QX_LONG_TEST_SHARDS})
        math(EXPR index "${shard} - 1")
        set(test qx_${name}_test.long.${shard}of${QX_LONG_TEST_SHARDS})
        add_test(NAME ${test} COMMAND qx_${name}_test --gtest_brief=1 "--gtest_filter=${QX_LONG_TEST_FILTER}")
        set_tests_properties(${test} PROPERTIES
          LABELS "${name};long"
          ENVIRONMENT "${QX_TEST_ENVIRONMENT};QX_LONG_CALIBRATION_RUNS=only;GTEST_TOTAL_SHARDS=${QX_LONG_TEST_SHARDS};GTEST_SHARD_INDEX=${index}"
          TIMEOUT ${QX_LONG_TEST_TIMEOUT})
      endforeach()
    endif()
  endforeach()
endfunction()
