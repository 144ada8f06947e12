# Compiler flags, ccache and the linker, shared by every target.

find_program(VORNIX_CCACHE ccache)
if(VORNIX_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${VORNIX_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${VORNIX_CCACHE})
endif()

find_program(VORNIX_MOLD mold)
if(VORNIX_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

add_compile_options(
  -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>
)

if(VORNIX_SANITIZE)
  # A finding of either fails the program there, so a test that meets one fails rather than printing and passing.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# The fuzz build (preset "fuzz", clang): every library carries libFuzzer's coverage hooks and the sanitizers,
# so the fuzz targets are guided by the code they reach and a fault anywhere under them stops the run.
set(VORNIX_FUZZ_ENGINE driver CACHE STRING "What drives the fuzz targets: driver (fuzz_driver.cpp) or libfuzzer (clang)")
set_property(CACHE VORNIX_FUZZ_ENGINE PROPERTY STRINGS driver libfuzzer)
if(VORNIX_FUZZ_ENGINE STREQUAL "libfuzzer")
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VORNIX_FUZZ_ENGINE=libfuzzer needs clang (cmake --preset fuzz)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # libstdc++ 12 hides std::expected from clang before 16 (no conditionally trivial members); use a stand-in.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-isystem${PROJECT_SOURCE_DIR}/fuzz/clang14>)
  endif()
endif()
