# Warnings, sanitizers and the compiler cache for every target of the project.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()

add_library(skyhop_warnings INTERFACE)
target_compile_options(skyhop_warnings INTERFACE -Wall -Wextra -Wshadow=local -Wnon-virtual-dtor
  -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(skyhop_warnings INTERFACE -Wno-shadow-field-in-constructor -Wno-unknown-warning-option)
endif()
if(SKYHOP_WERROR)
  target_compile_options(skyhop_warnings INTERFACE -Werror)
endif()

if(SKYHOP_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(SKYHOP_FUZZ)
  # Coverage for libFuzzer in every library the fuzz targets link; the targets add -fsanitize=fuzzer.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
