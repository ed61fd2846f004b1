# Runs nubelo-pipeline as a user would: a first run that writes its config file and prints
# progress, and the error cases, each with its exit status and one clear line.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(config "${WORK_DIR}/conf/pipeline.json")
file(MAKE_DIRECTORY "${WORK_DIR}/conf")

function(expect_run status pattern)
    execute_process(COMMAND "${PROGRAM}" ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                    ERROR_VARIABLE err TIMEOUT 60)
    if(NOT rc STREQUAL "${status}")
        message(FATAL_ERROR "${ARGN}: exit ${rc}, expected ${status}\n${out}\n${err}")
    endif()
    if(NOT "${out}${err}" MATCHES "${pattern}")
        message(FATAL_ERROR "${ARGN}: output does not match '${pattern}':\n${out}\n${err}")
    endif()
endfunction()

# About a second of frames, with a progress line every 0.25 s.
expect_run(0 "\\[pipeline\\] frames [0-9]+  fps +[0-9.]+  latency [0-9]+ us"
           --config "${config}" --duration 1 --sink.interval 0.25 --source.rate 60)
if(NOT EXISTS "${config}")
    message(FATAL_ERROR "the first run did not write ${config}")
endif()
file(READ "${config}" written)
if(NOT written MATCHES "\"source_rate\": \"30\"")
    message(FATAL_ERROR "unexpected config file:\n${written}")
endif()

# The second run reads the file back without complaint.
expect_run(0 "loading config file" --config "${config}" --duration 0.3)

expect_run(2 "command line: unrecognised option '--bogus'" --config "${config}" --bogus 1)
expect_run(2 "bad value for --source.rate: cannot convert \"fast\"" --config "${config}"
           --source.rate fast)
file(WRITE "${WORK_DIR}/broken.json" "{ \"duration\": ")
expect_run(2 "config file: .*broken.json" --config "${WORK_DIR}/broken.json")
expect_run(1 "failed to start node source" --config "${config}" --source.rate 0)
expect_run(0 "node source" --config "${config}" --print-tree)
