# Fuzz targets: every reader of outside input (menu messages, files, program output, driver
# records, netlink, network peers) has one.
#
# APPCORE_LIBFUZZER=ON (clang only) instruments all project code for libFuzzer's coverage feedback
# (-fsanitize=fuzzer-no-link, set before any library is defined) and builds, beside each target's
# replay program, its libFuzzer binary. scripts/fuzz.sh configures such a build and runs the
# binaries.

option(APPCORE_LIBFUZZER "Instrument all code for libFuzzer and build the libFuzzer binaries (clang)" OFF)

if(APPCORE_LIBFUZZER)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "APPCORE_LIBFUZZER needs clang: configure with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link
                      -fsanitize-coverage-ignorelist=${CMAKE_CURRENT_LIST_DIR}/fuzz_ignore.txt
                      -fsanitize-ignorelist=${CMAKE_CURRENT_LIST_DIR}/fuzz_ignore.txt)
  add_link_options(-fsanitize=fuzzer-no-link)
  # The libFuzzer binaries of all targets, what scripts/fuzz.sh builds.
  add_custom_target(fuzz_binaries)
endif()

# Where the build lists its fuzz targets for scripts/fuzz.sh: one file per target, named after it,
# holding the folder of its seed corpus and the path of its libFuzzer binary.
set(APPCORE_FUZZ_LIST_DIR ${CMAKE_BINARY_DIR}/fuzz-targets)
file(REMOVE_RECURSE ${APPCORE_FUZZ_LIST_DIR})

# appcore_fuzz_target(fuzz_<reader> SOURCES <files>... LIBS <libraries>...)
#
# Adds the fuzz target fuzz_<reader> for a reader of outside input, in the tests folder of the code
# it reads with:
# - SOURCES define LLVMFuzzerTestOneInput(const uint8_t *data, size_t size): one input, fed to the
#   reader as the system would meet it; it returns 0 and aborts when the reader breaks a rule that
#   the sanitizers cannot see (a wrong length, a lost message). A harness must run thousands of
#   inputs a second: no fork, no sleep, no wait on a time-out (outside programs go through the
#   command seams in record mode, APPCORE_COMMAND_NORUN), and nothing may grow from one input to the
#   next. A harness that starts a module anew for every input relies on the start being as cheap as
#   a reset: a start keeps its state machines from the one before (adt_sm_renew_with_states) and
#   clears only what an input can have changed. tests/fuzz/fuzz_support.h has a sandbox root, module queues and a drain of the sent
#   messages for harnesses of module code.
# - The seed corpus is the folder corpus/<reader>/ beside the CMakeLists.txt: a few real examples of
#   what the reader takes, good and broken, one file each; in its sub-folder crash/ every input a
#   fuzz run ever broke the reader with (each fixed). Sub-folders are read too. A file
#   corpus/<reader>.dict beside the folder is the target's libFuzzer dictionary (scripts/fuzz.sh).
# - The program fuzz_<reader> runs the harness over every file of the corpus through a plain replay
#   main; it is the CTest test fuzz_<reader>_corpus (label fuzz), so every build runs the seeds and
#   the old crashes under the sanitizers (scripts/test.sh, CI).
# - With APPCORE_LIBFUZZER=ON, libfuzz_<reader> is the same harness linked with libFuzzer, which
#   scripts/fuzz.sh runs (`scripts/fuzz.sh fuzz_<reader> SECONDS`).
function(appcore_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT name MATCHES "^fuzz_(.+)$" OR NOT F_SOURCES OR F_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "appcore_fuzz_target(${name}): the form is appcore_fuzz_target(fuzz_<reader> SOURCES ... LIBS ...)")
  endif()
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${CMAKE_MATCH_1})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "appcore_fuzz_target(${name}): no seed corpus folder ${corpus}")
  endif()
  set(includes ${CMAKE_SOURCE_DIR}/app ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR})

  # The replay main is compiled once for all targets (one sanitized compile of it per target cost
  # more processor time than the harness itself).
  if(NOT TARGET fuzz_standalone_driver)
    add_library(fuzz_standalone_driver OBJECT ${CMAKE_SOURCE_DIR}/tests/fuzz/standalone_driver.cpp)
    target_compile_options(fuzz_standalone_driver PRIVATE ${APPCORE_WARNINGS})
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE ${APPCORE_WARNINGS})
  target_include_directories(${name} PRIVATE ${includes})
  target_link_libraries(${name} PRIVATE ${F_LIBS} fuzz_standalone_driver)
  add_test(NAME ${name}_corpus COMMAND ${name} ${corpus})
  set_tests_properties(${name}_corpus PROPERTIES LABELS fuzz TIMEOUT 120)

  if(APPCORE_LIBFUZZER)
    add_executable(lib${name} ${F_SOURCES})
    target_compile_options(lib${name} PRIVATE ${APPCORE_WARNINGS} -fsanitize=fuzzer)
    target_link_options(lib${name} PRIVATE -fsanitize=fuzzer)
    target_include_directories(lib${name} PRIVATE ${includes})
    target_link_libraries(lib${name} PRIVATE ${F_LIBS})
    add_dependencies(fuzz_binaries lib${name})
    file(GENERATE OUTPUT ${APPCORE_FUZZ_LIST_DIR}/${name} CONTENT "${corpus}\n$<TARGET_FILE:lib${name}>\n")
  endif()
endfunction()
