# skytrace_library(<name> [DIRS sub...] [LIBS lib...] [TEST_LIBS lib...] [LABELS label...])
#
# One static library from the folder's *.cpp (and those of DIRS), one test
# executable per *_test.cpp, each registered with CTest under the library's
# name as label (and the LABELS given). *_fuzz.cpp files become libFuzzer targets when SKYTRACE_FUZZ
# is on. Files are found by glob so that adding a module needs no edit here.
function(skytrace_library name)
  cmake_parse_arguments(A "" "" "DIRS;LIBS;TEST_LIBS;LABELS" ${ARGN})
  set(srcs)
  set(tests)
  set(fuzzers)
  foreach(d . ${A_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    foreach(f ${found})
      if(f MATCHES "_test\\.cpp$")
        list(APPEND tests ${f})
      elseif(f MATCHES "_fuzz\\.cpp$")
        list(APPEND fuzzers ${f})
      elseif(f MATCHES "_bench\\.cpp$")
      else()
        list(APPEND srcs ${f})
      endif()
    endforeach()
  endforeach()
  if(NOT srcs)
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${empty} "")
    set(srcs ${empty})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_LIBS} Threads::Threads)

  set(labels ${name} ${A_LABELS})
  foreach(t ${tests})
    get_filename_component(base ${t} NAME_WE)
    set(exe ${name}_${base})
    add_executable(${exe} ${t})
    target_link_libraries(${exe} PRIVATE ${name} ${A_TEST_LIBS} GTest::gmock GTest::gtest_main)
    skytrace_discover_tests(${exe} LABELS ${labels})
  endforeach()

  if(SKYTRACE_FUZZ)
    foreach(f ${fuzzers})
      get_filename_component(base ${f} NAME_WE)
      skytrace_fuzz_target(${name}_${base} ${f} ${name} ${A_TEST_LIBS})
    endforeach()
  endif()
endfunction()

# skytrace_discover_tests(<test executable> LABELS label...)
#
# Registers a GoogleTest executable's cases with CTest, each with every label
# given. A list cannot pass through gtest_discover_tests' PROPERTIES (it is
# split into separate arguments), so the labels are set by a file CTest reads
# once the cases are discovered.
function(skytrace_discover_tests exe)
  cmake_parse_arguments(A "" "" "LABELS" ${ARGN})
  gtest_discover_tests(${exe}
    DISCOVERY_TIMEOUT 120
    TEST_LIST ${exe}_TESTS
    PROPERTIES ENVIRONMENT "SKYTRACE_SHARED=${PROJECT_SOURCE_DIR}/../shared")
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_labels.cmake)
  file(WRITE ${file}
    "if(${exe}_TESTS)\n  set_tests_properties(\${${exe}_TESTS} PROPERTIES LABELS \"${A_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# skytrace_fuzz_target(<target> <source> <libraries...>)
#
# One libFuzzer target, listed in <build>/fuzz_targets.txt (a line
# "target source" each) for scripts/fuzz, which runs every target listed.
function(skytrace_fuzz_target target source)
  add_executable(${target} ${source})
  target_link_libraries(${target} PRIVATE ${ARGN})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${source})
  set_property(GLOBAL APPEND PROPERTY SKYTRACE_FUZZ_TARGETS "${target} ${rel}")
endfunction()

# skytrace_relabel_tests(<test executable> LABELS label...)
#
# Gives the cases of a test executable that a library already registered
# other labels (for example "network" beside the library's own). Read after
# the library's own label file, so these replace its labels.
function(skytrace_relabel_tests exe)
  cmake_parse_arguments(A "" "" "LABELS" ${ARGN})
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_relabels.cmake)
  file(WRITE ${file}
    "if(${exe}_TESTS)\n  set_tests_properties(\${${exe}_TESTS} PROPERTIES LABELS \"${A_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
