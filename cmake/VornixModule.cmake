# vornix_add_module(<name> SOURCES … [PUBLIC …] [PRIVATE …])
#   A library target vornix_<name>, aliased vornix::<name>, whose public headers live in include/.
# vornix_add_test(<name> SOURCES … [LIBS …])
#   One GoogleTest executable <name>_tests; its cases join CTest one by one.

function(vornix_add_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  add_library(vornix_${name} STATIC ${ARG_SOURCES})
  add_library(vornix::${name} ALIAS vornix_${name})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(vornix_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  target_include_directories(vornix_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(vornix_${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()

function(vornix_add_test name)
  if(NOT VORNIX_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name}_tests ${ARG_SOURCES})
  target_link_libraries(${name}_tests PRIVATE ${ARG_LIBS} vornix::test_support GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    PROPERTIES ENVIRONMENT "VORNIX_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
