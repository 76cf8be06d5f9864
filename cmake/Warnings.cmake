function(quorlane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wnon-virtual-dtor)
  # clang has no -Wshadow=local; its nearest (-Wshadow) also flags the members
  # a constructor's parameters are named after, which the code does on purpose.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wshadow=local)
  endif()
  if(QUORLANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
