# Shared build helpers.
#
# merovane_add_tests(<component> LIBS <libs...>)
#   tests/*_test.cpp       -> one GoogleTest program <component>_tests
#   tests/*_slow_test.cpp  -> one program <component>_slow_tests, CTest label "slow"
#   tests/helpers/*.cpp    -> one program per file (stand-in processes the tests drive)
# The tests find the helper programs through MEROVANE_TEST_HELPER_DIR.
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

  file(GLOB all_tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  file(GLOB slow_tests CONFIGURE_DEPENDS ${dir}/*_slow_test.cpp)
  list(REMOVE_ITEM all_tests ${slow_tests} "")
  file(GLOB support CONFIGURE_DEPENDS ${dir}/support/*.cpp)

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
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    target_compile_definitions(${target} PRIVATE
      MEROVANE_TEST_HELPER_DIR="${CMAKE_CURRENT_BINARY_DIR}/helpers"
      MEROVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      MEROVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
    if(helper_targets)
      add_dependencies(${target} ${helper_targets})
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
