# Shared compile settings.

set(APPCORE_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(APPCORE_WERROR)
  list(APPEND APPCORE_WARNINGS -Werror)
endif()

if(APPCORE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Device code: warnings on, no exceptions, no RTTI needed.
function(appcore_target tgt)
  target_compile_options(${tgt} PRIVATE ${APPCORE_WARNINGS}
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>)
endfunction()

# A static library of device code. Sources relative to the calling folder.
function(appcore_library name)
  add_library(${name} STATIC ${ARGN})
  appcore_target(${name})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/app)
endfunction()

# A gtest test binary registered with CTest. Tests may use exceptions (gtest does). Every test
# binary takes GoogleTest and the standard headers from one precompiled header (test_pch, made in
# tests/): parsing them was most of a test file's compile time.
function(appcore_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT;RESOURCE_LOCK;COST" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${APPCORE_WARNINGS})
  target_precompile_headers(${name} REUSE_FROM test_pch)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/app ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR})
  # An empty LABELS value would vanish from the list and leave "TIMEOUT" as the label.
  set(props TIMEOUT ${T_TIMEOUT} SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  # Tests that share a lock run one at a time (each still beside the tests without it).
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  # A test of a higher cost starts earlier (ctest -j): the longest ones first, so that a run on few
  # processors does not end waiting for one that started last. Once ctest has timed a run, its own
  # figures take over.
  if(T_COST)
    list(APPEND props COST ${T_COST})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

find_package(Threads REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/subdirs.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/fuzz.cmake)
