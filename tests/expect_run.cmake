# expect_run(status pattern args...): runs ${PROGRAM} (through ${run_env}, when set, a
# command that runs it in another environment); checks the exit status and that standard
# output and error together match `pattern`. When `error_line` is set, a run that exits 2
# must end standard error with one line matching it, the only line of the program's own
# there (the library's console lines may come before it). Leaves standard output in `out`
# and standard error in `err`.
function(expect_run status pattern)
    execute_process(COMMAND ${run_env} "${PROGRAM}" ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                    ERROR_VARIABLE err TIMEOUT 60)
    if(NOT rc STREQUAL "${status}")
        message(FATAL_ERROR "${ARGN}: exit ${rc}, expected ${status}\n${out}\n${err}")
    endif()
    if(NOT "${out}${err}" MATCHES "${pattern}")
        message(FATAL_ERROR "${ARGN}: output does not match '${pattern}':\n${out}\n${err}")
    endif()
    if(DEFINED error_line AND status STREQUAL "2")
        get_filename_component(name "${PROGRAM}" NAME)
        string(REGEX MATCHALL "(^|\n)${name}: " own "${err}")
        list(LENGTH own count)
        if(NOT count EQUAL 1 OR NOT err MATCHES "(^|\n)${error_line}\n$")
            message(FATAL_ERROR "${ARGN}: not one line on standard error:\n${err}")
        endif()
    endif()
    set(out "${out}" PARENT_SCOPE)
    set(err "${err}" PARENT_SCOPE)
endfunction()

# Runs PROGRAM with ARGN and standard output on a full device: one line naming the failure on
# standard error, and status 1.
function(expect_full_stdout)
    execute_process(COMMAND ${run_env} "${PROGRAM}" ${ARGN} RESULT_VARIABLE rc
                    OUTPUT_FILE /dev/full ERROR_VARIABLE err TIMEOUT 60)
    get_filename_component(name "${PROGRAM}" NAME)
    if(NOT rc EQUAL 1 OR NOT err MATCHES
       "(^|\n)${name}: cannot write to standard output: No space left on device\n")
        message(FATAL_ERROR "${ARGN} on /dev/full: exit ${rc}\n${err}")
    endif()
endfunction()
