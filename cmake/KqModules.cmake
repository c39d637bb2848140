# Which modules this build includes (KQ_ONLY), and small helpers shared by every module.
set(_kq_every text platform json url rt http fakes store tvbox net adfilter records cache xmlapi vod
    parseapi segfast update shell main)
foreach(m IN LISTS _kq_every)
  if(KQ_ONLY STREQUAL "" OR m IN_LIST KQ_ONLY)
    set(kq_want_${m} ON)
  else()
    set(kq_want_${m} OFF)
  endif()
endforeach()
# Every module rests on the text helpers, so partial builds include them without naming them.
set(kq_want_text ON)

# kq_module(NAME SOURCES ... DEPS ...): static library kq_NAME; headers included as "NAME/x.h".
function(kq_module name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;SYSTEM_DEPS" ${ARGN})
  add_library(kq_${name} STATIC ${A_SOURCES})
  target_include_directories(kq_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kq_${name} PUBLIC ${A_DEPS} ${A_SYSTEM_DEPS})
endfunction()

# kq_test(NAME SOURCES ... DEPS ... [LABELS ...]): a GoogleTest binary registered with CTest.
# Tests run with the source folder as working directory so fixtures resolve as ../shared/fixtures.
function(kq_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    KQ_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KQ_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/../shared/fixtures"
    KQ_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
endfunction()

# kq_fuzz(NAME SOURCES ... DEPS ...): a libFuzzer target (clang builds only).
function(kq_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY KQ_FUZZ_TARGETS ${name})
endfunction()

# kq_bench(NAME SOURCES ... DEPS ...): a benchmark program, run by `make bench`.
function(kq_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# Adds each sub-folder of the calling folder whose module is built; a folder belongs to the module its
# name starts with (bench/vod_lists → vod).
function(kq_add_module_folders)
  file(GLOB dirs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(d IN LISTS dirs)
    get_filename_component(m ${d} NAME)
    string(REGEX REPLACE "_.*" "" owner ${m})
    if(IS_DIRECTORY ${d} AND EXISTS ${d}/CMakeLists.txt AND kq_want_${owner})
      add_subdirectory(${m})
    endif()
  endforeach()
endfunction()
