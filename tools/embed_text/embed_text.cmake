# Writes a C++ source that holds the concatenated text of some files as one
# std::string_view, so data the wallet needs at run time ships inside it.
#   cmake -DOUT=<file.cpp> -DNAMESPACE=<ns> -DSYMBOL=<name> "-DINPUTS=<a;b;...>" -P embed_text.cmake
# INPUTS may hold glob patterns; matches are taken in sorted order so the output
# is the same on every build.
if(NOT OUT OR NOT NAMESPACE OR NOT SYMBOL OR NOT INPUTS)
  message(FATAL_ERROR "embed_text: OUT, NAMESPACE, SYMBOL and INPUTS are required")
endif()

set(files "")
foreach(pattern IN LISTS INPUTS)
  file(GLOB matched ${pattern})
  list(SORT matched)
  list(APPEND files ${matched})
endforeach()
list(LENGTH files count)
if(count EQUAL 0)
  message(FATAL_ERROR "embed_text: no input files match ${INPUTS}")
endif()

set(body "")
foreach(f IN LISTS files)
  file(READ ${f} text)
  string(APPEND body "${text}")
  if(NOT text MATCHES "\n$")
    string(APPEND body "\n")
  endif()
endforeach()

# The text goes into a raw string literal; make sure it cannot end it early.
string(FIND "${body}" ")EMBED\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "embed_text: input holds the raw-string delimiter")
endif()

set(content "// Generated from ${count} file(s) by tools/embed_text; do not edit.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\nextern const std::string_view ${SYMBOL};\nextern const std::size_t ${SYMBOL}_FILES;\nconst std::string_view ${SYMBOL} = R\"EMBED(${body})EMBED\";\nconst std::size_t ${SYMBOL}_FILES = ${count};\n}  // namespace ${NAMESPACE}\n")

# Rewrite only on change so dependants are not rebuilt needlessly.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE ${OUT} "${content}")
