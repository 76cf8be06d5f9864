# Short source revisions for the About view; "unknown" outside a git checkout.
execute_process(COMMAND git rev-parse --short=7 HEAD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE QUORLANE_GIT_HASH OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE git_rc ERROR_QUIET)
if(NOT git_rc EQUAL 0 OR NOT QUORLANE_GIT_HASH MATCHES "^[0-9a-f]+$")
  set(QUORLANE_GIT_HASH "unknown")
endif()
string(SUBSTRING "${QUORLANE_GIT_HASH}" 0 7 QUORLANE_GIT_HASH)
if(QUORLANE_QND_HASH)
  set(QUORLANE_QND_BUILD_HASH "${QUORLANE_QND_HASH}")
elseif(QUORLANE_QND_PATH)
  set(QUORLANE_QND_BUILD_HASH "unknown")
else()
  # The development node is built from this very tree.
  set(QUORLANE_QND_BUILD_HASH "${QUORLANE_GIT_HASH}")
endif()
# The version and the revisions are written apart: only what shows the revisions
# is rebuilt after a commit.
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_info.h.in ${CMAKE_BINARY_DIR}/generated/build_info.h @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_revision.h.in ${CMAKE_BINARY_DIR}/generated/build_revision.h @ONLY)
