# Helpers shared by every CMakeLists of the project.

# Engine, game, test and tool sources hold their texts as code page 932 bytes; the sources themselves are UTF-8.
# Clang has no execution charset but UTF-8: there each C++ source of the target is compiled from a copy whose
# narrow literals hold their code page 932 bytes as escapes (tools/cp932_literals), with the same result.
function(kelvo_use_cp932 target)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -finput-charset=UTF-8 -fexec-charset=CP932)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(sourceDir ${target} SOURCE_DIR)
  set(compiled "")
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${sourceDir}" NORMALIZE OUTPUT_VARIABLE absolute)
    if(NOT absolute MATCHES "\\.cpp$")
      list(APPEND compiled "${source}")
      continue()
    endif()
    file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${absolute}")
    set(copy "${PROJECT_BINARY_DIR}/cp932/${target}/${relative}")
    add_custom_command(OUTPUT "${copy}" COMMAND cp932_literals "${absolute}" "${copy}"
                       DEPENDS cp932_literals "${absolute}" VERBATIM)
    list(APPEND compiled "${copy}")
    # What the original waits for (generated sources it includes), the copy waits for too.
    get_source_file_property(objectDepends "${absolute}" OBJECT_DEPENDS)
    if(objectDepends)
      set_source_files_properties("${copy}" PROPERTIES OBJECT_DEPENDS "${objectDepends}")
    endif()
    # Quoted includes are looked for beside the original.
    cmake_path(GET absolute PARENT_PATH folder)
    target_include_directories(${target} PRIVATE "${folder}")
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${compiled})
endfunction()

# Adds every subfolder of `dir` that has a CMakeLists.txt, so that a new test, tool or benchmark folder needs no
# edit elsewhere.
function(kelvo_add_subfolders dir)
  file(GLOB children LIST_DIRECTORIES true "${dir}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# Sets `var` to the time a test may take: `seconds`, three times that in the ThreadSanitizer configuration, which
# runs a program several times slower.
function(kelvo_test_timeout var seconds)
  if(CMAKE_BUILD_TYPE STREQUAL "Tsan")
    math(EXPR seconds "${seconds} * 3")
  endif()
  set(${var} ${seconds} PARENT_SCOPE)
endfunction()

# kelvo_test_cost(<program> <test>...)
# A fresh build has no timings of earlier runs for CTest to start the longest tests first by, so the programs that
# run longest are named in KELVO_LONG_TESTS (tests/CMakeLists.txt), longest first, and their tests get a cost by that
# rank: CTest starts them before every other, and none of them begins last and holds up the end of a run.
function(kelvo_test_cost program)
  list(FIND KELVO_LONG_TESTS ${program} rank)
  if(rank GREATER -1)
    list(LENGTH KELVO_LONG_TESTS count)
    math(EXPR cost "${count} - ${rank}")
    set_tests_properties(${ARGN} PROPERTIES COST ${cost})
  endif()
endfunction()

# kelvo_add_test(<name> SOURCES ... [LIBS ...] [ENV VAR=value ...] [RESOURCE_LOCK lock] [TIMEOUT seconds]
#                [NO_ENGINE] [SHARDS n])
# One GoogleTest program, run by CTest in a temporary folder of its own (see tests/support). NO_ENGINE leaves the
# engine library out, for tests that link a stand-in for the engine calls instead. SHARDS splits a long program's
# tests into n CTest entries (<name>_1 of n ...) through GoogleTest's sharding, so that they run side by side and
# each stays within its time-out. Graphics run on the engine's software renderer (KELVO_D3D9=none) unless the test
# chooses a device profile itself (ENV, or the device's test call).
function(kelvo_add_test name)
  cmake_parse_arguments(T "NO_ENGINE" "RESOURCE_LOCK;TIMEOUT;SHARDS" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set(engine kelvo_engine)
  if(T_NO_ENGINE)
    set(engine "")
  endif()
  target_link_libraries(${name} PRIVATE kelvo_test_support ${T_LIBS} ${engine} kelvo_platform GTest::gtest
                        GTest::gmock GTest::gtest_main)
  kelvo_use_cp932(${name})
  if(NOT T_SHARDS)
    set(T_SHARDS 1)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  kelvo_test_timeout(T_TIMEOUT ${T_TIMEOUT})
  set(env
      "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1"
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/lsan.supp:print_suppressions=0"
      "KELVO_WINDOW_BACKEND=headless"
      "KELVO_D3D9=none"
      ${T_ENV})
  set(tests ${name})
  if(T_SHARDS GREATER 1)
    set(tests "")
    math(EXPR last "${T_SHARDS} - 1")
    foreach(index RANGE ${last})
      math(EXPR number "${index} + 1")
      set(test ${name}_${number}_of_${T_SHARDS})
      add_test(NAME ${test} COMMAND ${name})
      set_tests_properties(${test} PROPERTIES ENVIRONMENT
                           "${env};GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${index}")
      list(APPEND tests ${test})
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
  endif()
  set_tests_properties(${tests} PROPERTIES TIMEOUT ${T_TIMEOUT})
  kelvo_test_cost(${name} ${tests})
  if(T_RESOURCE_LOCK)
    set_tests_properties(${tests} PROPERTIES RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
endfunction()

# kelvo_add_xvfb_test(<program> SCREEN <width>x<height> [TIMEOUT seconds] [SDL_BACKEND])
# Runs a built program as a test under xvfb-run: one X server at a time (RESOURCE_LOCK), on SDL's software renderer
# and frame buffer so that no GL driver is loaded. SDL_BACKEND also selects the engine's SDL window backend (a
# program that starts the game chooses it itself). Graphics run on the software renderer (KELVO_D3D9=none) unless
# the program chooses a device profile. Callers check KELVO_XVFB_RUN first: without xvfb-run the test is not added.
# The server runs with -noreset: a program that closes its last connection and opens another (one test after another)
# would otherwise meet a server in the middle of its reset and be refused.
find_program(KELVO_XVFB_RUN xvfb-run)
function(kelvo_add_xvfb_test name)
  cmake_parse_arguments(T "SDL_BACKEND" "SCREEN;TIMEOUT" "" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  kelvo_test_timeout(T_TIMEOUT ${T_TIMEOUT})
  add_test(NAME ${name} COMMAND ${KELVO_XVFB_RUN} -a -s "-screen 0 ${T_SCREEN}x24 -noreset" $<TARGET_FILE:${name}>)
  set(env
      "SDL_RENDER_DRIVER=software"
      "SDL_FRAMEBUFFER_ACCELERATION=0"
      "KELVO_D3D9=none"
      "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0"
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/lsan.supp:print_suppressions=0")
  if(T_SDL_BACKEND)
    list(PREPEND env "KELVO_WINDOW_BACKEND=sdl")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} RESOURCE_LOCK xvfb ENVIRONMENT "${env}")
  kelvo_test_cost(${name} ${name})
endfunction()

# Shader assembly sources turned into bytecode at build time.
include("${CMAKE_CURRENT_LIST_DIR}/KelvoShaders.cmake")
