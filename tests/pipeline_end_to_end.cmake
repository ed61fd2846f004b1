# Runs nubelo-pipeline as a user would: a first run that writes its config file and prints
# progress, and the error cases, each with its exit status and one clear line.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(config "${WORK_DIR}/conf/pipeline.json")
file(MAKE_DIRECTORY "${WORK_DIR}/conf")

include("${CMAKE_CURRENT_LIST_DIR}/expect_run.cmake")

# About a second of frames, with a progress line every 0.25 s.
expect_run(0 "\\[sink\\] frames [0-9]+  fps +[0-9.]+  latency [0-9]+ us"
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

# Standard output carries the reporter's lines alone; the library's lines go to standard
# error, or nowhere with -q.
expect_run(0 "" --config "${config}" --duration 0.3 --sink.interval 0.1)
if(NOT err MATCHES "^load properties\n.*State changed: running -> stopping\n"
   OR NOT out MATCHES "^(\\[sink\\] frames [^\n]*\n)+$")
    message(FATAL_ERROR "library lines not on standard error alone:\n${out}\n---\n${err}")
endif()
expect_run(0 "" --config "${config}" --duration 0.3 -q)
if(NOT err STREQUAL "")
    message(FATAL_ERROR "-q leaves standard error:\n${err}")
endif()
expect_run(0 "^nubelo-pipeline ${VERSION}\n$" --version)
foreach(args "--version" "--config;${config};--print-tree")
    expect_full_stdout(${args})
endforeach()

expect_run(2 "command line: unrecognised option '--bogus'" --config "${config}" --bogus 1)
set(fast "property source.rate: \"fast\" is not allowed \\(a number, 0.01 to 1000\\)")
expect_run(2 "bad value for --source.rate: ${fast}" --config "${config}" --source.rate fast)
expect_run(2 "bad value for --source.rate: ${fast}" --config "${config}" --source.ra fast)
file(WRITE "${WORK_DIR}/broken.json" "{ \"duration\": ")
expect_run(2 "config file: .*broken.json" --config "${WORK_DIR}/broken.json")

# Every setting out of its range is refused before anything runs, with one line naming it,
# its value and the range (these used to spin, hang, ignore signals or abort).
set(refusals
    "duration|-1|0 to 1000000"
    "duration|nan|0 to 1000000"
    "duration|inf|0 to 1000000"
    "duration|1e300|0 to 1000000"
    "source.rate|0|0.01 to 1000"
    "source.rate|1e-300|0.01 to 1000"
    "source.rate|inf|0.01 to 1000"
    "sink.interval|inf|0.01 to 3600"
    "source.width|2147483647|1 to 8192"
    "source.height|0|1 to 8192")
foreach(refusal IN LISTS refusals)
    string(REPLACE "|" ";" fields "${refusal}")
    list(GET fields 0 option)
    list(GET fields 1 value)
    list(GET fields 2 allowed)
    expect_run(2 "^nubelo-pipeline: bad value for --${option}: property ${option}: \"${value}\" is not allowed \\(${allowed}\\)\n$"
               --config "${config}" --${option} ${value} -q)
endforeach()
expect_run(0 "node source" --config "${config}" --print-tree)

# The option listing needs no config directory, even when it cannot be created; a run
# that needs the file says why it cannot have it.
file(WRITE "${WORK_DIR}/not-a-directory" "")
set(run_env ${CMAKE_COMMAND} -E env "HOME=${WORK_DIR}/not-a-directory" --unset=XDG_DATA_HOME)
expect_run(0 "--source.rate" --help)
expect_run(2 "cannot create the config directory: .*not-a-directory" --duration 0.1)
unset(run_env)
