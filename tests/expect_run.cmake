# expect_run(status pattern args...): runs ${PROGRAM} (through ${run_env}, when set, a
# command that runs it in another environment); checks the exit status and that standard
# output and error together match `pattern`. When `error_line` is set, a run that exits 2
# must write exactly one line matching it on standard error. Leaves the output in `out`.
function(expect_run status pattern)
    execute_process(COMMAND ${run_env} "${PROGRAM}" ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                    ERROR_VARIABLE err TIMEOUT 60)
    if(NOT rc STREQUAL "${status}")
        message(FATAL_ERROR "${ARGN}: exit ${rc}, expected ${status}\n${out}\n${err}")
    endif()
    if(NOT "${out}${err}" MATCHES "${pattern}")
        message(FATAL_ERROR "${ARGN}: output does not match '${pattern}':\n${out}\n${err}")
    endif()
    if(DEFINED error_line AND status STREQUAL "2" AND NOT err MATCHES "^${error_line}\n$")
        message(FATAL_ERROR "${ARGN}: not one line on standard error:\n${err}")
    endif()
    set(out "${out}" PARENT_SCOPE)
endfunction()
