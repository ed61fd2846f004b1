# Runs nubelo-launch as a user would: the example description for two seconds, a one-line
# pipeline, the listing and description of node types, the tree as text and as a picture,
# the config file, quit signals, and every kind of error with its exit status and one line.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(line "src=pipeline.FrameSource rate=50 ! rot=pipeline.Rotator ! sink=pipeline.Reporter label=line interval=0.25")

set(error_line "nubelo-launch: [^\n]+")
include("${CMAKE_CURRENT_LIST_DIR}/expect_run.cmake")

# The example description for two seconds: progress lines, then a clean stop.
expect_run(0 "starting -> running\n.*\\[pipeline\\] frames [0-9]+  fps +[0-9.]+  latency [0-9]+ us.*running -> stopping"
           "${DESCRIPTION}" --duration 2 --sink.interval 0.25 --source.rate 60)
string(REGEX MATCHALL "\\[pipeline\\] frames" lines "${out}")
list(LENGTH lines count)
if(count LESS 4)
    message(FATAL_ERROR "${count} progress lines in two seconds, expected about 8:\n${out}")
endif()
# The one-line form; a published property and a child's own option reach the same value.
expect_run(0 "\\[line\\] frames [0-9]+  fps" "${line}" --duration 1)
expect_run(0 "property source_rate = 12 -> source.rate\n.*node source\n.*property rate = 12\n"
           "${DESCRIPTION}" --source_rate 12 --print-tree)

# What the plugin path offers.
foreach(type FrameSource Pipeline Reporter Rotator)
    expect_run(0 "(^|\n)pipeline\\.${type} +[^\n]*/nubelo/plugins/libnubelo_pipeline_nodes\\.so\n"
               --list)
endforeach()
expect_run(0 "^pipeline\\.FrameSource\n  library: [^\n]*libnubelo_pipeline_nodes\\.so\n\ninputs:\n  \\(none\\)\n\noutputs:\n  frames  pipeline::Frame\n\nproperties:\n  NAME +TYPE +DEFAULT +DESCRIPTION\n  height +int +240 +frame height in pixels, 1 to 8192\n  rate +double +30 +frames per second, 0.01 to 1000\n"
           --describe pipeline.FrameSource)
expect_run(0 "inputs:\n  poses  pipeline::Pose  poses to measure\n.*label +std::string +\"\" +put in front"
           --describe pipeline.Reporter)
expect_run(2 "no node type \"pipeline.Nothing\" on the plugin path \\(see --list\\)"
           --describe pipeline.Nothing)

# The tree as text and as a picture that Graphviz draws without a complaint.
expect_run(0 "node source\n +output frames : pipeline::Frame \\(1 subscriber\\)" "${DESCRIPTION}"
           --print-tree)
expect_run(0 "load properties" "${DESCRIPTION}" --dot "${WORK_DIR}/pipeline.dot" --source.rate 45)
file(READ "${WORK_DIR}/pipeline.dot" picture)
if(NOT picture MATCHES "subgraph cluster_.*label=\"source\\\\n\\(pipeline.FrameSource\\)\";.*rate\\\\ =\\\\ 45.* -> n[0-9]+ \\[label=\"pipeline::Pose\"\\];")
    message(FATAL_ERROR "unexpected DOT output:\n${picture}")
endif()
find_program(DOT dot)
if(NOT DOT)
    message(FATAL_ERROR "Graphviz's dot is not on PATH: install graphviz (scripts/install-deps)")
endif()
execute_process(COMMAND "${DOT}" -Tsvg "${WORK_DIR}/pipeline.dot" -o "${WORK_DIR}/pipeline.svg"
                RESULT_VARIABLE rc ERROR_VARIABLE err TIMEOUT 60)
if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
    message(FATAL_ERROR "dot failed (${rc}) on ${WORK_DIR}/pipeline.dot:\n${err}")
endif()
# On standard output, the picture alone: the state lines go to standard error then.
expect_run(0 "State changed" "${line}" --dot -)
if(NOT out MATCHES "^digraph nubelo \\{\n.*\\}\n$")
    message(FATAL_ERROR "not DOT alone on standard output:\n${out}")
endif()

# The config file: written by the first run, read back by the next.
set(config "${WORK_DIR}/launch.json")
expect_run(0 "config file not found" "${DESCRIPTION}" --config "${config}" --print-tree)
file(READ "${config}" written)
if(NOT written MATCHES "\"source_rate\": \"30\"")
    message(FATAL_ERROR "unexpected config file:\n${written}")
endif()
string(REPLACE "\"source_rate\": \"30\"" "\"source_rate\": \"25\"" written "${written}")
file(WRITE "${config}" "${written}")
expect_run(0 "loading config file.*property rate = 25" "${DESCRIPTION}" --config "${config}"
           --print-tree)

# Ctrl-C and SIGTERM quit a run without a duration cleanly.
find_program(TIMEOUT timeout REQUIRED)
foreach(signal INT TERM)
    set(run_env "${TIMEOUT}" --preserve-status -s ${signal} 3)
    expect_run(0 "starting -> running\n.*running -> stopping" "${line}")
    unset(run_env)
endforeach()

# A node that refuses to start.
expect_run(1 "src: rate must be from 0.01 to 1000 frames per second, not 0\n.*nubelo-launch: the pipeline did not start"
           "${line}" --src.rate 0)

# Bad descriptions and options: status 2 and one line.
file(WRITE "${WORK_DIR}/broken.json" "{ \"nodes\": ")
set(errors
    "src=pipeline.FrameSourse|no node type registered as \"pipeline.FrameSourse\""
    "src=pipeline.FrameSource rat=5|node src has no property \"rat\""
    "src=pipeline.FrameSource ! ! x|column 28 \\(\"!\"\\)"
    "${WORK_DIR}/broken.json|broken.json: .*line 1"
    "${WORK_DIR}/missing.json|missing.json")
foreach(case IN LISTS errors)
    string(REPLACE "|" ";" fields "${case}")
    list(GET fields 0 description)
    list(GET fields 1 pattern)
    expect_run(2 "${pattern}" "${description}" --duration 1)
endforeach()
expect_run(2 "command line: unrecognised option '--bogus'" "${line}" --bogus 1)
expect_run(2 "bad value for --src.rate: cannot convert \"fast\"" "${line}" --src.rate fast)
expect_run(2 "bad value for --duration: \"-1\"" "${line}" --duration -1)
expect_run(2 "bad value for --duration: \"soon\"" "${line}" --duration soon)
expect_run(2 "option --dot needs a value" "${line}" --dot)
expect_run(2 "unexpected argument \"more\"" "${line}" more)
expect_run(2 "no pipeline description given" --duration 1)
expect_run(0 "Usage: nubelo-launch DESCRIPTION" --help)
expect_run(0 "Usage: nubelo-launch.*--src.rate" --help "${line}" --src.rate 5)
