# Writes the build's own values into OUTPUT from TEMPLATE, run by the build on
# every invocation (cmake -P). The header is rewritten only when what it
# records changed, so an unchanged tree rebuilds nothing; the build time is
# then that of the build that first made these sources.
#
# Inputs (-D): SOURCE_DIR, TEMPLATE, OUTPUT, GIT_EXECUTABLE (may be empty),
# KIV_VERSION, KIV_REVISION, KIV_MODIFIED. The build time honours
# SOURCE_DATE_EPOCH.
set(KIV_VCS_KNOWN 0)
set(KIV_VCS_REVISION "")
set(KIV_VCS_MODIFIED "")
set(changes "")
if(GIT_EXECUTABLE)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse HEAD
                  OUTPUT_VARIABLE KIV_VCS_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rev_result ERROR_QUIET)
  if(rev_result EQUAL 0)
    set(KIV_VCS_KNOWN 1)
    execute_process(COMMAND ${GIT_EXECUTABLE} --no-optional-locks -C ${SOURCE_DIR}
                            status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE status ERROR_QUIET)
    if(status STREQUAL "")
      set(KIV_VCS_MODIFIED "false")
    else()
      set(KIV_VCS_MODIFIED "true")
      # The changed sources themselves, so that a new edit counts as a new build.
      execute_process(COMMAND ${GIT_EXECUTABLE} --no-optional-locks -C ${SOURCE_DIR}
                              diff HEAD --no-ext-diff --binary
                      OUTPUT_VARIABLE diff ERROR_QUIET)
      string(SHA256 changes "${diff}")
    endif()
  else()
    set(KIV_VCS_REVISION "")
  endif()
endif()

set(inputs "${KIV_VERSION}|${KIV_REVISION}|${KIV_MODIFIED}|${KIV_VCS_KNOWN}|${KIV_VCS_REVISION}")
string(APPEND inputs "|${KIV_VCS_MODIFIED}|${changes}|$ENV{SOURCE_DATE_EPOCH}")
set(stamp "${OUTPUT}.inputs")
if(EXISTS ${OUTPUT} AND EXISTS ${stamp})
  file(READ ${stamp} previous)
  if(previous STREQUAL inputs)
    return()
  endif()
endif()

string(TIMESTAMP KIV_BUILD_TIME "%Y-%m-%dT%H:%M:%SZ" UTC)
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
file(WRITE ${stamp} "${inputs}")
