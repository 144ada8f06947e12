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
