add_library(zt_warnings INTERFACE)
target_compile_options(zt_warnings INTERFACE -Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # g++ 12 reports impossible overlaps inside std::string at -O2 (a known false positive).
  target_compile_options(zt_warnings INTERFACE -Wno-restrict)
endif()
if(ZANTHORP_WERROR)
  target_compile_options(zt_warnings INTERFACE -Werror)
endif()
