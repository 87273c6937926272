# Helpers shared by every folder of the tree.
include_guard(GLOBAL)

# Folders are found, not listed: each area owns its CMakeLists.txt and the top level never needs an
# edit when one is added. Order: platform, src, sim, then the cross-cutting folders.
function(swd_add_tree)
  set(_dirs "")
  foreach(_top platform src sim)
    file(GLOB _lvl1 LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/${_top}/*)
    list(SORT _lvl1)
    foreach(_d ${_lvl1})
      if(EXISTS ${_d}/CMakeLists.txt)
        list(APPEND _dirs ${_d})
      endif()
    endforeach()
  endforeach()
  foreach(_top tests bench fuzz)
    if(EXISTS ${CMAKE_SOURCE_DIR}/${_top}/CMakeLists.txt)
      list(APPEND _dirs ${CMAKE_SOURCE_DIR}/${_top})
    endif()
  endforeach()
  foreach(_d ${_dirs})
    file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${_d})
    if(SWD_SUBDIRS)
      list(FIND SWD_SUBDIRS ${_rel} _idx)
      if(_idx EQUAL -1)
        continue()
      endif()
    endif()
    add_subdirectory(${_d})
  endforeach()
  # Aggregates for the flavours that build only part of the tree: the hw check compiles the
  # deliverables, `make bench` the benchmarks (neither needs the tests compiled).
  get_property(_deliv GLOBAL PROPERTY SWD_DELIVERABLES)
  add_custom_target(swd_deliverables)
  if(_deliv)
    add_dependencies(swd_deliverables ${_deliv})
  endif()
  # What each deliverable exports, against its lists (scripts/check_exports.py).
  if(SWD_BUILD_TESTS AND _deliv)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    set(_manifest "")
    foreach(_t ${_deliv})
      string(APPEND _manifest "${_t}\t$<TARGET_PROPERTY:${_t},TYPE>\t$<TARGET_FILE:${_t}>\n")
    endforeach()
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/exports/deliverables.tsv CONTENT "${_manifest}")
    set(_readelf readelf)
    if(CMAKE_READELF)
      set(_readelf ${CMAKE_READELF})
    endif()
    add_test(NAME swd_exports_check
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check_exports.py
                     --manifest ${CMAKE_BINARY_DIR}/exports/deliverables.tsv --lists ${CMAKE_SOURCE_DIR}/cmake/exports
                     --nm ${CMAKE_NM} --readelf ${_readelf})
    set(_labels unit)
    if(SWD_ARM)
      list(APPEND _labels arm)
      set_property(TEST swd_exports_check APPEND PROPERTY ENVIRONMENT SWD_EXPORTS_ARCH=arm)
    endif()
    set_tests_properties(swd_exports_check PROPERTIES LABELS "${_labels}" TIMEOUT 120)
  endif()
  get_property(_benches GLOBAL PROPERTY SWD_BENCHES)
  add_custom_target(swd_bench_all)
  if(_benches)
    add_dependencies(swd_bench_all ${_benches})
  endif()
endfunction()

# swd_add_subfolders(): in an area folder (src/flash, src/power, ...), adds every subfolder that
# has a CMakeLists.txt, so that a new library folder needs no edit of its area's list.
function(swd_add_subfolders)
  file(GLOB _subs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _subs)
  foreach(_d ${_subs})
    if(IS_DIRECTORY ${_d} AND EXISTS ${_d}/CMakeLists.txt)
      add_subdirectory(${_d})
    endif()
  endforeach()
endfunction()

# A test, fuzzer or benchmark this build does not produce (tests off, an x86-only test in the ARM
# build, a fuzzer outside the fuzz build) is still declared, outside "all", so that a folder's
# later target_* calls on it configure in every flavour. Nothing links against these.
function(_swd_placeholder name)
  add_executable(${name} EXCLUDE_FROM_ALL ${ARGN})
endfunction()

# A deliverable exports exactly its lists in cmake/exports/: NAME.txt (its contract) and
# NAME.added.txt (names exported on purpose beyond it). Everything else is hidden here, once for
# all libraries: the link takes a version script made from the lists, which also keeps local the
# libstdc++ template instantiations that a library carries (their headers mark them visible, so
# -fvisibility=hidden alone would still export them). scripts/check_exports.py checks the result.
function(_swd_exports name)
  set(_dir ${CMAKE_SOURCE_DIR}/cmake/exports)
  if(NOT EXISTS ${_dir}/${name}.txt)
    return() # a new library until its list is written: the check names it
  endif()
  set(_names "")
  foreach(_f ${_dir}/${name}.txt ${_dir}/${name}.added.txt)
    if(EXISTS ${_f})
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_f})
      file(STRINGS ${_f} _lines)
      foreach(_l ${_lines})
        string(REGEX REPLACE "#.*" "" _l "${_l}")
        string(STRIP "${_l}" _l)
        if(_l)
          string(APPEND _names "    ${_l};\n")
        endif()
      endforeach()
    endif()
  endforeach()
  set(_map ${CMAKE_BINARY_DIR}/exports/${name}.map)
  file(CONFIGURE OUTPUT ${_map} CONTENT "{\n  global:\n${_names}  local: *;\n};\n")
  target_link_options(${name} PRIVATE "LINKER:--version-script=${_map}")
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${_map})
endfunction()

# swd_library(NAME [STATIC|SHARED] [ARM] [ARM_ONLY] SOURCES ... [PUBLIC_INCLUDE dir] [LIBS ...] [PRIVATE_LIBS ...])
# Declares a deliverable library under its exact deliverable name (target name = output name).
# ARM marks a deliverable that the 32-bit ARM build also produces; ARM_ONLY one that only it produces.
# In the ARM build, folders declare only their ARM deliverables.
function(swd_library name)
  cmake_parse_arguments(A "STATIC;SHARED;ARM;ARM_ONLY;NO_LIB_PREFIX_STRIP" "SONAME" "SOURCES;PUBLIC_INCLUDE;LIBS;PRIVATE_LIBS" ${ARGN})
  # Not declared at all when this build does not produce it: folders test `if(TARGET ...)`.
  if((SWD_ARM AND NOT (A_ARM OR A_ARM_ONLY)) OR (NOT SWD_ARM AND A_ARM_ONLY))
    return()
  endif()
  set(_kind SHARED)
  if(A_STATIC)
    set(_kind STATIC)
  endif()
  add_library(${name} ${_kind} ${A_SOURCES})
  if(_kind STREQUAL "SHARED")
    _swd_exports(${name})
  endif()
  # Deliverable names already carry "lib": keep the file name exactly as delivered.
  string(REGEX REPLACE "^lib" "" _out ${name})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${_out})
  if(A_SONAME)
    # CMake's own -soname (the output name) would come after ours and win: leave it out.
    set_target_properties(${name} PROPERTIES NO_SONAME ON)
    target_link_options(${name} PRIVATE "-Wl,-soname,${A_SONAME}")
  endif()
  if(A_PUBLIC_INCLUDE)
    target_include_directories(${name} PUBLIC ${A_PUBLIC_INCLUDE})
  elseif(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  if(A_LIBS)
    target_link_libraries(${name} PUBLIC ${A_LIBS})
  endif()
  if(A_PRIVATE_LIBS)
    target_link_libraries(${name} PRIVATE ${A_PRIVATE_LIBS})
  endif()
  set_property(GLOBAL APPEND PROPERTY SWD_DELIVERABLES ${name})
endfunction()

# swd_program(NAME [ARM] [EXPORTS] SOURCES ... [LIBS ...])
function(swd_program name)
  cmake_parse_arguments(A "ARM;ARM_ONLY;EXPORTS" "" "SOURCES;LIBS" ${ARGN})
  if((SWD_ARM AND NOT (A_ARM OR A_ARM_ONLY)) OR (NOT SWD_ARM AND A_ARM_ONLY))
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  # Every program of a build in one place: <build>/bin.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  if(A_EXPORTS)
    set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  endif()
  if(A_LIBS)
    target_link_libraries(${name} PRIVATE ${A_LIBS})
  endif()
  set_property(GLOBAL APPEND PROPERTY SWD_DELIVERABLES ${name})
endfunction()

# The test programs are compiled without optimisation: their sources are mostly expanded assertion
# macros, which the optimiser takes a long time over (under the sanitizers, a third or more of their
# compile time) for no speed a test needs. The libraries they test keep the build's optimisation.
set(SWD_TEST_COMPILE_OPTIONS -O0)

# GoogleTest's and GoogleMock's headers cost a test source more to parse than most of its own
# code: every test program includes them from one precompiled header, made once per build by an
# anchor program compiled as the tests are (the same flags; a source whose own definitions make
# the header invalid, such as _FILE_OFFSET_BITS, falls back to parsing it). The C half is a token
# header: CMake wants one for every language of a program that reuses the anchor's.
function(_swd_test_pch name)
  if(NOT TARGET swd_test_pch)
    add_executable(swd_test_pch EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/cmake/test_pch_anchor.cpp
                                                 ${CMAKE_SOURCE_DIR}/cmake/test_pch_anchor.c)
    target_link_libraries(swd_test_pch PRIVATE GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    target_compile_options(swd_test_pch PRIVATE ${SWD_TEST_COMPILE_OPTIONS})
    target_precompile_headers(swd_test_pch PRIVATE
      "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<gmock/gmock.h$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:C>:<stddef.h$<ANGLE-R>>")
  endif()
  target_precompile_headers(${name} REUSE_FROM swd_test_pch)
endfunction()

# A test program's own sources are compiled as one unit: its GoogleTest instantiations, fixture
# and helpers are compiled once instead of once a source. Library sources that a test compiles in
# stay units of their own: joined, a weak symbol's presence test would see the definition.
# Unity sources include the test sources, so GCC takes their anonymous namespaces for a header's.
function(_swd_test_unity name sources)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE 0)
  target_compile_options(${name} PRIVATE $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-subobject-linkage>)
  foreach(_s IN LISTS sources)
    cmake_path(ABSOLUTE_PATH _s BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE _abs)
    if(NOT _abs MATCHES "/tests?/")
      set_source_files_properties(${_s} TARGET_DIRECTORY ${name} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# swd_test(NAME LABEL unit|integration|e2e [ARM] [PLAIN] SOURCES ... [LIBS ...] [PROPERTIES k v ...])
# One GoogleTest executable registered with CTest under a label. ARM tests also run in the ARM
# build (under qemu-arm); there they are labelled "arm" as well. PLAIN marks a test that also
# checks what only a build without the sanitizers shows (their allocator keeps freed pages): it
# is labelled "plain" as well, and the plain sim build of `make test` runs it too.
function(swd_test name)
  cmake_parse_arguments(A "ARM;EXPORTS;PLAIN" "LABEL;TIMEOUT" "SOURCES;LIBS;PROPERTIES;ARGS" ${ARGN})
  if(NOT SWD_BUILD_TESTS OR (SWD_ARM AND NOT A_ARM))
    _swd_placeholder(${name} ${A_SOURCES})
    return()
  endif()
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  # A flavour that runs only some labels (the sanitizer run) leaves the others out of "all": they
  # stay declared, so that folders configure alike, and are built only when asked for.
  set(_labels ${A_LABEL})
  if(A_PLAIN)
    list(APPEND _labels plain)
  endif()
  set(_all EXCLUDE_FROM_ALL)
  if(NOT SWD_TEST_LABELS)
    set(_all "")
  endif()
  foreach(_l ${_labels})
    if(_l IN_LIST SWD_TEST_LABELS)
      set(_all "")
    endif()
  endforeach()
  add_executable(${name} ${_all} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_options(${name} PRIVATE ${SWD_TEST_COMPILE_OPTIONS})
  _swd_test_pch(${name})
  _swd_test_unity(${name} "${A_SOURCES}")
  if(A_EXPORTS)
    set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  endif()
  add_test(NAME ${name} COMMAND ${name} ${A_ARGS})
  if(SWD_ARM)
    list(APPEND _labels arm)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${_labels}" TIMEOUT ${A_TIMEOUT})
  if(A_LABEL STREQUAL "e2e")
    # A whole chassis of processes: it takes two of ctest's slots (scripts/test.sh runs twice as
    # many tests at a time as there are cores).
    set_tests_properties(${name} PROPERTIES PROCESSORS 2)
  endif()
  if(A_PROPERTIES)
    set_tests_properties(${name} PROPERTIES ${A_PROPERTIES})
  endif()
endfunction()

find_package(Threads REQUIRED)

# swd_fuzz(NAME SOURCES ... [LIBS ...]): a libFuzzer target, built by the clang fuzz build. The
# sanitizer build links the same target with a corpus replay instead of libFuzzer and runs it over
# fuzz/corpus/<name without fuzz_>/ as a unit test: the fuzz regression of `make test`.
function(swd_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(SWD_SANITIZE AND SWD_BUILD_TESTS)
    add_executable(${name} ${A_SOURCES} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(${name} PRIVATE ${A_LIBS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    string(REGEX REPLACE "^fuzz_" "" _corpus ${name})
    add_test(NAME ${name}_replay COMMAND ${name} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${_corpus})
    set_tests_properties(${name}_replay PROPERTIES LABELS unit TIMEOUT 300)
    return()
  endif()
  if(NOT SWD_FUZZ)
    _swd_placeholder(${name} ${A_SOURCES})
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY SWD_FUZZERS ${name})
endfunction()

# swd_bench(NAME SOURCES ... [LIBS ...]): a Google Benchmark executable, built by `make bench`.
function(swd_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT SWD_BUILD_BENCH)
    _swd_placeholder(${name} ${A_SOURCES})
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  set_property(GLOBAL APPEND PROPERTY SWD_BENCHES ${name})
endfunction()
