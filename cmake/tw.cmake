# Build helpers shared by every package folder.

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

# ccache refuses compiles that use a precompiled header unless told that the header's defines
# and time macros may be trusted; without this most compiles of the tree were uncacheable.
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      ${CCACHE_PROGRAM})
endif()

# clang against libstdc++ 12: <expected> is only offered to compilers that announce C++20
# concepts (clang before 19 announces an older value although it implements what <expected>
# uses), and Asio 1.22 looks for coroutines only in libc++'s experimental header under clang.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined
                        -Wno-macro-redefined)
  endif()
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()

if(TW_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TW_FUZZ needs clang (scripts/fuzz configures clang++-16)")
  endif()
  # Every library is instrumented, not just the harnesses: coverage of the code under test is
  # what guides the fuzzer, and the sanitizers must see its faults. Fuzz binaries add the
  # libFuzzer driver at link time (tw_fuzz).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(TW_SANITIZE STREQUAL "thread")
  # -Wno-tsan: Asio's fences draw one warning per translation unit; nothing to act on.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT TW_SANITIZE STREQUAL "")
  add_compile_options(-fsanitize=${TW_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${TW_SANITIZE})
endif()

# One precompiled header (Asio, fmt and the heavy standard headers) built once and reused by
# every target that calls tw_use_pch(). Targets that do not touch Asio should not use it.
# Fuzz builds go without it: clang refuses a reused precompiled header whenever a target's flags
# differ from the header's, and a fuzz build is small anyway.
# Tests share a second one, the same plus GoogleTest and GoogleMock, whether they touch Asio or
# not: loading it costs less than reading gtest and gmock once more in every test source.
function(tw_pch_target)
  if(TW_FUZZ)
    return()
  endif()
  add_library(tw_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_include_directories(tw_pch PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(tw_pch PUBLIC fmt::fmt Threads::Threads)
  target_precompile_headers(tw_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch.hpp)
  if(TW_TESTS)
    add_library(tw_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
    target_include_directories(tw_test_pch PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(tw_test_pch PUBLIC fmt::fmt Threads::Threads GTest::gmock GTest::gtest)
    target_precompile_headers(tw_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch.hpp
                              <gtest/gtest.h> <gmock/gmock.h>)
    tw_test_options(tw_test_pch)
  endif()
endfunction()

# The test sources themselves build without optimisation in Debug (sanitizer) builds: they are
# drivers, the code under test keeps its -O1, and unoptimised they build in about half the time.
function(tw_test_options target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-O0>)
endfunction()

function(tw_use_pch target)
  if(TW_FUZZ)
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM tw_pch)
endfunction()

# tw_add_subdirectories(<dir>): adds every folder directly under <dir> that has a
# CMakeLists.txt, in name order.
function(tw_add_subdirectories dir)
  file(GLOB subs LIST_DIRECTORIES true ${dir}/*)
  list(SORT subs)
  foreach(sub IN LISTS subs)
    if(EXISTS ${sub}/CMakeLists.txt)
      add_subdirectory(${sub})
    endif()
  endforeach()
endfunction()

# tw_test(<name> SOURCES <files...> [LIBS <targets...>] [TSAN <files...>] [LABELS <labels...>]
#         [ENV <VAR=value...>] [TIMEOUT <seconds>] [SHARDS <n>] [NO_UNITY])
# One GoogleTest executable registered with CTest, built with the tests' precompiled header.
# Each test folder builds one executable from all its *_test.cpp files (tw_test_sources); a file
# gets an executable of its own only where it needs a process of its own (environment variables
# read once per process, a replaced operator new).
# The ThreadSanitizer run (target tsan_tests, label "tsan") holds only the files listed under
# TSAN (label "tsan" lists them all): those where threads meet. Single-threaded protocol tests
# have nothing for it to check and would only double its build.
set_property(GLOBAL PROPERTY TW_TSAN_TESTS "")
function(tw_test name)
  cmake_parse_arguments(T "PCH;NO_UNITY" "TIMEOUT;SHARDS" "SOURCES;LIBS;LABELS;TSAN;ENV" ${ARGN})
  if("tsan" IN_LIST T_LABELS)
    list(APPEND T_TSAN ${T_SOURCES})
  endif()
  if(TW_SANITIZE STREQUAL "thread" AND T_TSAN)
    set(T_SOURCES ${T_TSAN})
  endif()
  if(T_TSAN AND NOT "tsan" IN_LIST T_LABELS)
    list(APPEND T_LABELS tsan)
  endif()
  add_executable(${name} ${T_SOURCES})
  # fmt: the precompiled header holds it, and its definitions must match.
  target_link_libraries(${name} PRIVATE ${T_LIBS} fmt::fmt GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  tw_test_options(${name})
  # The executable's files build as one source: each file alone paid again for loading the
  # precompiled header and for the same GoogleTest and coroutine instantiations. Names at file
  # scope (anonymous namespaces included) must then differ between the files; NO_UNITY keeps a
  # folder whose files repeat them on one source per file.
  if(NOT T_NO_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    # Types from a file's anonymous namespace in a template instance are fine in a unity source.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  if(NOT TW_FUZZ)
    target_precompile_headers(${name} REUSE_FROM tw_test_pch)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  if(NOT T_SHARDS)
    set(T_SHARDS 1)
  endif()
  foreach(i RANGE 1 ${T_SHARDS})
    # A long executable runs as several CTest tests, each with its share of the cases, so that
    # it does not hold up the parallel run.
    if(T_SHARDS EQUAL 1)
      set(test ${name})
      set(shard_env "")
    else()
      set(test ${name}_${i})
      math(EXPR index "${i} - 1")
      set(shard_env GTEST_TOTAL_SHARDS=${T_SHARDS} GTEST_SHARD_INDEX=${index})
    endif()
    add_test(NAME ${test} COMMAND ${name})
    set_tests_properties(${test} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}"
      ENVIRONMENT "PONDRAKE_BOOTSTRAP=127.0.0.1:1")
    if(T_ENV OR shard_env)
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT ${T_ENV} ${shard_env})
    endif()
  endforeach()
  if("tsan" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY TW_TSAN_TESTS ${name})
  endif()
endfunction()

# tw_test_sources(<var> [EXCLUDE <files...>]): the *_test.cpp files of the calling folder, less
# the excluded ones, for its shared test executable. A new test file joins it without an edit
# here (the glob is checked again at every build).
function(tw_test_sources var)
  cmake_parse_arguments(S "" "" "EXCLUDE" ${ARGN})
  file(GLOB found CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(S_EXCLUDE)
    list(REMOVE_ITEM found ${S_EXCLUDE})
  endif()
  list(SORT found)
  set(${var} ${found} PARENT_SCOPE)
endfunction()

# tw_fuzz(<name> SOURCES <files...> [LIBS <targets...>])
# With TW_FUZZ (clang) a libFuzzer binary, <build>/fuzz/fuzz_<name>; otherwise a replay driver that runs every file of
# tests/fuzz/corpus/<name>/ through the target, registered as a test, so a fixed crash stays fixed.
function(tw_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  set(corpus ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
  if(TW_FUZZ)
    add_executable(fuzz_${name} ${F_SOURCES})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  else()
    # The replay driver is the same for every target: built once.
    if(NOT TARGET tw_fuzz_replay_main)
      add_library(tw_fuzz_replay_main OBJECT ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    endif()
    add_executable(fuzz_${name} ${F_SOURCES} $<TARGET_OBJECTS:tw_fuzz_replay_main>)
    add_test(NAME fuzz_replay_${name} COMMAND fuzz_${name} ${corpus})
    set_tests_properties(fuzz_replay_${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
  endif()
  target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
endfunction()

# tw_bench(<name> SOURCES <files...> [LIBS <targets...>] [PCH])
function(tw_bench name)
  if(NOT TW_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "PCH;NOGBENCH" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  if(B_NOGBENCH)
    target_link_libraries(${name} PRIVATE ${B_LIBS})
  else()
    target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  if(B_PCH)
    tw_use_pch(${name})
  endif()
endfunction()

# tw_package(<target> [SOURCES...] [DEPS...] [PCH] [NO_UNITY]): one library per package folder.
# Its sources build in batches of TW_UNITY_BATCH files, each batch as one source: every file alone
# paid again for the precompiled header and for the same coroutine, variant and channel
# instantiations, which were most of a file's compile time. Names at file scope (anonymous
# namespaces included) must then differ between the files of a batch; NO_UNITY builds a folder
# one source per file.
set(TW_UNITY_BATCH 8 CACHE STRING "Library sources per unity batch (0: one source per library)")
function(tw_package target)
  cmake_parse_arguments(P "PCH;NO_UNITY" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${P_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${P_DEPS})
  if(P_PCH)
    tw_use_pch(${target})
  endif()
  if(NOT P_NO_UNITY AND NOT TW_FUZZ)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TW_UNITY_BATCH})
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
