# Shared build helpers.
#
# merovane_add_tests(<component> LIBS <libs...>)
#   tests/*_test.cpp       -> one GoogleTest program <component>_tests
#   tests/*_slow_test.cpp  -> one program <component>_slow_tests, CTest label "slow"
#   tests/helpers/*.cpp    -> one program per file (stand-in processes the tests drive)
# The tests find the helper programs through MEROVANE_TEST_HELPER_DIR.
#
# Test support shared by every component lives in Libraries/platform/tests:
# support/*.cpp are built once into the static library merovane_test_support,
# which every test program links, and that folder is on every test program's
# include path after the component's own tests/ folder, so "support/x.h" is the
# component's own file when it has one and the shared one otherwise. The
# platform's helper programs are there for every component's tests too, found
# through MEROVANE_SHARED_HELPER_DIR.
get_filename_component(MEROVANE_SHARED_TEST_DIR ${CMAKE_CURRENT_LIST_DIR}/../Libraries/platform/tests ABSOLUTE)

function(merovane_test_support_library)
  if(TARGET merovane_test_support)
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${MEROVANE_SHARED_TEST_DIR}/support/*.cpp)
  add_library(merovane_test_support STATIC ${srcs})
  target_include_directories(merovane_test_support PUBLIC ${MEROVANE_SHARED_TEST_DIR})
  target_link_libraries(merovane_test_support PUBLIC Threads::Threads)
endfunction()

function(merovane_add_tests component)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  file(GLOB helpers CONFIGURE_DEPENDS ${dir}/helpers/*.cpp)
  set(helper_targets)
  foreach(src ${helpers})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/helpers)
    list(APPEND helper_targets ${name})
  endforeach()
  if("${dir}" STREQUAL "${MEROVANE_SHARED_TEST_DIR}")
    set_property(GLOBAL PROPERTY MEROVANE_SHARED_HELPERS ${helper_targets})
    set_property(GLOBAL PROPERTY MEROVANE_SHARED_HELPER_DIR ${CMAKE_CURRENT_BINARY_DIR}/helpers)
  endif()
  get_property(shared_helpers GLOBAL PROPERTY MEROVANE_SHARED_HELPERS)
  get_property(shared_helper_dir GLOBAL PROPERTY MEROVANE_SHARED_HELPER_DIR)
  merovane_test_support_library()

  file(GLOB all_tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  file(GLOB slow_tests CONFIGURE_DEPENDS ${dir}/*_slow_test.cpp)
  list(REMOVE_ITEM all_tests ${slow_tests} "")
  file(GLOB support CONFIGURE_DEPENDS ${dir}/support/*.cpp)
  if("${dir}" STREQUAL "${MEROVANE_SHARED_TEST_DIR}")
    set(support) # already in merovane_test_support
  endif()

  foreach(kind fast slow)
    if(kind STREQUAL "fast")
      set(srcs ${all_tests})
      set(target ${component}_tests)
      set(labels unit)
    else()
      set(srcs ${slow_tests})
      set(target ${component}_slow_tests)
      set(labels slow)
    endif()
    if(NOT srcs)
      continue()
    endif()
    add_executable(${target} ${srcs} ${support})
    target_include_directories(${target} PRIVATE ${dir})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} merovane_test_support GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    target_compile_definitions(${target} PRIVATE
      MEROVANE_TEST_HELPER_DIR="${CMAKE_CURRENT_BINARY_DIR}/helpers"
      MEROVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      MEROVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
    if(shared_helper_dir)
      target_compile_definitions(${target} PRIVATE MEROVANE_SHARED_HELPER_DIR="${shared_helper_dir}")
    endif()
    if(helper_targets OR shared_helpers)
      add_dependencies(${target} ${helper_targets} ${shared_helpers})
    endif()
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${labels} TIMEOUT 300)
  endforeach()
endfunction()

# merovane_add_bench(<name> <source> LIBS <libs...>)
function(merovane_add_bench name src)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
