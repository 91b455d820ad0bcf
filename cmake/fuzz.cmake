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
endif()

# Where the build lists its fuzz targets for scripts/fuzz.sh: one file per target, named after it,
# holding the folder of its seed corpus and the path of its libFuzzer binary.
set(APPCORE_FUZZ_LIST_DIR ${CMAKE_BINARY_DIR}/fuzz-targets)
file(REMOVE_RECURSE ${APPCORE_FUZZ_LIST_DIR})

# appcore_fuzz_target(<name> SOURCES <files>... LIBS <libraries>... CORPUS <folder>)
#
# Adds the fuzz target <name> for a reader of outside input:
# - SOURCES define LLVMFuzzerTestOneInput(const uint8_t *data, size_t size): one input, fed to the
#   reader as the system would meet it; it returns 0 and aborts when the reader breaks a rule that
#   the sanitizers cannot see (a wrong length, a lost message). A harness must run thousands of
#   inputs a second: no fork, no sleep, no wait on a time-out (outside programs go through the
#   command seams in record mode, APPCORE_COMMAND_NORUN), and nothing may grow from one input to the
#   next.
# - CORPUS is the folder of seed inputs: a few real examples of what the reader takes, good and
#   broken, and in its sub-folder crash/ every input a fuzz run ever broke the reader with (each
#   fixed). Sub-folders are read too.
# - The program <name> runs the harness over every file of CORPUS through a plain replay main; it
#   is registered as the CTest test <name>_corpus (label fuzz), so every build runs the seeds and
#   the old crashes under the sanitizers.
# - With APPCORE_LIBFUZZER=ON, lib<name> is the same harness linked with libFuzzer, which
#   scripts/fuzz.sh runs (`scripts/fuzz.sh <name> SECONDS`).
function(appcore_fuzz_target name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SOURCES OR NOT F_CORPUS)
    message(FATAL_ERROR "appcore_fuzz_target(${name}): SOURCES and CORPUS are needed")
  endif()
  get_filename_component(corpus ${F_CORPUS} ABSOLUTE)
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "appcore_fuzz_target(${name}): no corpus folder ${corpus}")
  endif()
  set(includes ${CMAKE_SOURCE_DIR}/app ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR})

  add_executable(${name} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/tests/fuzz/standalone_driver.cpp)
  target_compile_options(${name} PRIVATE ${APPCORE_WARNINGS})
  target_include_directories(${name} PRIVATE ${includes})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  add_test(NAME ${name}_corpus COMMAND ${name} ${corpus})
  set_tests_properties(${name}_corpus PROPERTIES LABELS fuzz TIMEOUT 120)

  if(APPCORE_LIBFUZZER)
    add_executable(lib${name} ${F_SOURCES})
    target_compile_options(lib${name} PRIVATE ${APPCORE_WARNINGS} -fsanitize=fuzzer)
    target_link_options(lib${name} PRIVATE -fsanitize=fuzzer)
    target_include_directories(lib${name} PRIVATE ${includes})
    target_link_libraries(lib${name} PRIVATE ${F_LIBS})
    file(GENERATE OUTPUT ${APPCORE_FUZZ_LIST_DIR}/${name} CONTENT "${corpus}\n$<TARGET_FILE:lib${name}>\n")
  endif()
endfunction()
