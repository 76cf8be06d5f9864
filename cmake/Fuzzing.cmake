# libFuzzer builds of the parsers of outside bytes (tests/fuzz). A build of its
# own, with clang: cmake -S . -B build-fuzz -DQUORLANE_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++
# (scripts/fuzz does this). The normal build only replays the kept inputs.
option(QUORLANE_FUZZ "Build the libFuzzer targets (clang only; a separate build directory)" OFF)
if(QUORLANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUORLANE_FUZZ needs clang++ (CMAKE_CXX_COMPILER=clang++)")
  endif()
  # Every library the targets reach is instrumented for coverage and checked by
  # the sanitizers; undefined behaviour stops the run like a crash does. The
  # standard library checks its own preconditions too (an index past a string's
  # end, front() of an empty vector), which the sanitizers do not always see.
  set(QUORLANE_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${QUORLANE_SANITIZE} -fsanitize=fuzzer-no-link -D_GLIBCXX_ASSERTIONS)
  add_link_options(${QUORLANE_SANITIZE})
endif()
