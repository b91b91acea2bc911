# fenro_add_test(<name> SOURCES ... [LIBS ...] [THREADED] [GUI] [LABELS ...]
#                [SERIAL] [ENGINE] [VULKAN] [DEFINITIONS ...] [DEPENDS ...]
#                [TIMEOUT s] [LOCK name])
# One GoogleTest program, registered case by case with CTest. THREADED marks a
# program that also runs under ThreadSanitizer; in the TSan build only those
# are built. GUI marks a program that opens windows (GTK, WebKit): the
# AddressSanitizer build leaves those out. SERIAL keeps its cases from running
# beside other tests (for tests that start X servers or audio servers with
# fixed resources); LOCK runs its cases one at a time with every other case
# that names the same lock (a desktop that takes several processors to
# start). ENGINE marks a program whose cases compute with the real
# speech engine on every processor: CTest counts such a case as two jobs, so
# on a two-processor machine it never shares them with another case (the
# engine's threads wait for each other at every step of a graph, and a
# thread that has no processor holds all the others up), and starts those
# cases first, being the longest. VULKAN (implies ENGINE) marks cases on
# Mesa's software Vulkan device: one at a time, so that the first compiles
# the device's shaders into Mesa's cache and the others find them there
# instead of compiling the same shaders side by side.
function(fenro_add_test name)
  if(NOT FENRO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "THREADED;SERIAL;GUI;ENGINE;VULKAN" "TIMEOUT;LOCK" "SOURCES;LIBS;LABELS;DEFINITIONS;DEPENDS" ${ARGN})
  if((FENRO_TSAN AND NOT T_THREADED) OR (FENRO_ASAN AND T_GUI))
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  # The code under test keeps the tree's optimisation; the test programs'
  # own code (cases, fixtures, rigs) compiles in half the time without it.
  target_compile_options(${name} PRIVATE -O0 -g1)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    FENRO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    FENRO_BINARY_DIR="${CMAKE_BINARY_DIR}"
    FENRO_STAGE_DIR="${FENRO_STAGE}"
    ${T_DEFINITIONS})
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  set(labels ${T_LABELS})
  if(T_GUI)
    list(APPEND labels gui)
  endif()
  if(T_THREADED)
    list(APPEND labels threaded)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(labels)
    # Test discovery splices a list value into separate properties, so the
    # labels travel as one ("logic-threaded"); `ctest -L` matches by regular
    # expression, so -L threaded and -L logic both still find it.
    string(REPLACE ";" "-" labels "${labels}")
    list(APPEND props LABELS "${labels}")
  endif()
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(T_ENGINE OR T_VULKAN)
    list(APPEND props PROCESSORS 2 COST 1000)
  endif()
  if(T_VULKAN)
    list(APPEND props RESOURCE_LOCK software-vulkan-device)
  elseif(T_LOCK)
    # One at a time among the tests that name the same thing: a whole
    # desktop on the software renderer takes several processors while it
    # starts, and two beside each other starve both.
    list(APPEND props RESOURCE_LOCK ${T_LOCK})
  endif()
  # Each program is listed when ctest starts. CMake's default of 5 s for that
  # listing is too short on a loaded two-processor machine (a sanitizer
  # build starting up beside other work), and a listing that times out ends
  # the whole ctest run before any case starts.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES ${props})
endfunction()

# Includes every <dir>/tests/*.cmake, where each area registers its test
# programs; nothing when the tests are not built (`make run` needs no test
# framework). A macro, so that what a test file sets stays visible after it.
macro(fenro_include_tests dir)
  if(FENRO_BUILD_TESTS)
    file(GLOB _fenro_test_files CONFIGURE_DEPENDS ${dir}/tests/*.cmake)
    foreach(_fenro_test_file ${_fenro_test_files})
      include(${_fenro_test_file})
    endforeach()
  endif()
endmacro()
