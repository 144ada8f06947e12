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
  if(VORNIX_UNITY_LIBS)
    set_target_properties(vornix_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VORNIX_UNITY_LIBS_BATCH})
    # A batch includes its sources, so GCC takes a pimpl holding a file-local type for a header's doing.
    target_compile_options(vornix_${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

function(vornix_add_test name)
  if(NOT VORNIX_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "WRAPPED" "SOURCES;LIBS" ${ARGN})
  add_executable(${name}_tests ${ARG_SOURCES})
  # Test code needs no full optimisation (the code under test keeps it); -Og compiles it a third faster.
  # At -Og GCC 12 warns of uninitialised reads inside the standard library that cannot happen.
  target_compile_options(${name}_tests PRIVATE $<$<CONFIG:RelWithDebInfo>:-Og> $<$<CONFIG:RelWithDebInfo>:-Wno-maybe-uninitialized>)
  if(VORNIX_UNITY_TESTS)
    set_target_properties(${name}_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  target_link_libraries(${name}_tests PRIVATE ${ARG_LIBS} vornix::test_support GTest::gtest GTest::gmock GTest::gtest_main)
  if(VORNIX_SANITIZE)
    target_link_libraries(${name}_tests PRIVATE vornix_test_keep_libraries_loaded)
  endif()
  # Cases that need a display or a session bus run in the module's own wrapped test, not bare here.
  set(filter)
  if(ARG_WRAPPED)
    set(filter TEST_FILTER "-${ARG_WRAPPED}")
  endif()
  # A component's cases carry the label `component`, and target component_tests builds their programs, so the
  # components' tests can be built and run alone (`--target component_tests`, `ctest -L component`).
  set(labels)
  file(RELATIVE_PATH from_root ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(from_root MATCHES "^components/")
    set(labels LABELS component)
    if(NOT TARGET component_tests)
      add_custom_target(component_tests)
    endif()
    add_dependencies(component_tests ${name}_tests)
  endif()
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 ${filter}
    # Background threads keep their class: idle-class work stands still while other programs hold every processor.
    PROPERTIES ENVIRONMENT "VORNIX_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ENVIRONMENT_MODIFICATION "VORNIX_TEST_NO_IDLE_CLASS=set:1"
    ${labels})
endfunction()

# vornix_module(<name> [PUBLIC …] [PRIVATE …] [TEST_LIBS …] [WRAPPED <gtest pattern>])
#   The usual shape of a module folder: sources in src/*.cpp (or one level of area folders below it), tests in tests/*_test.cpp.
#   WRAPPED names the cases the module runs under a wrapper of its own (Xvfb, a private bus).
#   A folder without sources yet gives a header-only target, so that dependants configure.
function(vornix_module name)
  cmake_parse_arguments(ARG "" "WRAPPED" "PUBLIC;PRIVATE;TEST_LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(sources)
    vornix_add_module(${name} SOURCES ${sources} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  else()
    add_library(vornix_${name} INTERFACE)
    add_library(vornix::${name} ALIAS vornix_${name})
    target_include_directories(vornix_${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(vornix_${name} INTERFACE ${ARG_PUBLIC})
  endif()
  if(tests)
    vornix_add_test(${name} SOURCES ${tests} LIBS vornix::${name} ${ARG_TEST_LIBS} WRAPPED "${ARG_WRAPPED}")
  endif()
endfunction()
