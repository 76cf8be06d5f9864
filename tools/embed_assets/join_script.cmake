# Joins the page script's section files into the one closure served as /js/app.js.
#   cmake -DDIR=<ui/js/app> -DOUT=<app.js> [-DVERSION=<x.y.z>] -P join_script.cmake
# The order comes from DIR/sections.txt (one file name a line, '#' starts a comment).
# A listed file that is missing fails the build. Each section starts with a marker
# comment naming its file, so a line of the served script is easy to trace back.
# VERSION, the project's version, opens the closure as QUORLANE_VERSION.
if(NOT DIR OR NOT OUT)
  message(FATAL_ERROR "join_script: DIR and OUT are required")
endif()

file(STRINGS "${DIR}/sections.txt" lines)
set(body "// The wallet page: one closure, plain DOM. Every value that comes from the node,\n")
string(APPEND body "// the user or an extension is put into markup only through esc(), or as text.\n")
string(APPEND body "// Generated from ui/js/app/ by the build; edit the section files, not this one.\n")
string(APPEND body "(function () {\n  'use strict';\n")
if(VERSION)
  string(APPEND body "  const QUORLANE_VERSION = '${VERSION}';\n")
endif()
set(count 0)
foreach(line IN LISTS lines)
  string(STRIP "${line}" name)
  if(name STREQUAL "" OR name MATCHES "^#")
    continue()
  endif()
  if(NOT EXISTS "${DIR}/${name}")
    message(FATAL_ERROR "join_script: ${DIR}/sections.txt lists ${name}, which does not exist")
  endif()
  file(READ "${DIR}/${name}" text)
  # Sections share one scope, where a second declaration of a name silently replaces the
  # first: a function or variable declared at the top level of two sections fails the build.
  string(REGEX MATCHALL "(^|\n)  (async function|function|var|let|const) [A-Za-z_$][A-Za-z0-9_$]*" decls "${text}")
  foreach(decl IN LISTS decls)
    string(REGEX REPLACE ".* " "" declared "${decl}")
    if(DEFINED "declared_in_${declared}" AND NOT "${declared_in_${declared}}" STREQUAL "${name}")
      message(FATAL_ERROR "join_script: ${declared} is declared at the top level of both ${declared_in_${declared}} and ${name}")
    endif()
    set("declared_in_${declared}" "${name}")
  endforeach()
  string(APPEND body "\n  // ==== app/${name} ====\n${text}")
  if(NOT text MATCHES "\n$")
    string(APPEND body "\n")
  endif()
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "join_script: ${DIR}/sections.txt lists no section")
endif()
string(APPEND body "})();\n")

# Rewritten only when it changes, so an unchanged script does not re-embed the page.
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL body)
  file(WRITE "${OUT}.tmp" "${body}")
  file(RENAME "${OUT}.tmp" "${OUT}")
endif()
