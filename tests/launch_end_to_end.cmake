# Runs nubelo-launch as a user would: the example description for two seconds, a one-line
# pipeline, the listing and description of node types, the tree as text and as a picture,
# the config file, quit signals, and every kind of error with its exit status and one line.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(line "src=pipeline.FrameSource rate=50 ! rot=pipeline.Rotator ! sink=pipeline.Reporter label=line interval=0.25")

set(error_line "nubelo-launch: [^\n]+")
include("${CMAKE_CURRENT_LIST_DIR}/expect_run.cmake")

# The example description for two seconds: progress lines, then a clean stop.
expect_run(0 "^\\[pipeline\\] frames [0-9]+  fps +[0-9.]+  latency [0-9]+ us.*starting -> running\n.*running -> stopping"
           "${DESCRIPTION}" --duration 2 --sink.interval 0.25 --source.rate 60)
string(REGEX MATCHALL "\\[pipeline\\] frames" lines "${out}")
list(LENGTH lines count)
if(count LESS 4)
    message(FATAL_ERROR "${count} progress lines in two seconds, expected about 8:\n${out}")
endif()
# The one-line form; a published property and a child's own option reach the same value.
expect_run(0 "\\[line\\] frames [0-9]+  fps" "${line}" --duration 1)
# A line over 255 bytes, and the example's JSON passed as text, are descriptions too.
string(REPEAT "l" 200 long_label)
expect_run(0 "property label = ${long_label}\n" "${line} label=${long_label}" --print-tree)
file(READ "${DESCRIPTION}" description_text)
expect_run(0 "node source\n.*property rate = 30\n" "${description_text}" --print-tree)
expect_run(0 "property source_rate = 12 -> source.rate\n.*node source\n.*property rate = 12\n"
           "${DESCRIPTION}" --source_rate 12 --print-tree)

# What the plugin path offers.
foreach(type FrameSource Pipeline Reporter Rotator)
    expect_run(0 "(^|\n)pipeline\\.${type} +[^\n]*/nubelo/plugins/libnubelo_pipeline_nodes\\.so\n"
               --list)
endforeach()
expect_run(0 "^pipeline\\.FrameSource\n  library: [^\n]*libnubelo_pipeline_nodes\\.so\n\ninputs:\n  \\(none\\)\n\noutputs:\n  frames  pipeline::Frame\n\nproperties:\n  NAME +TYPE +DEFAULT +ALLOWED +FLAGS +DESCRIPTION\n  height +int +240 +1 to 8192 +live +frame height in pixels\n  rate +double +30 +0.01 to 1000 +live +frames per second\n"
           --describe pipeline.FrameSource)
expect_run(0 "\n  capacity +int +8 +1 to 1048576 +- +messages.*\n  dropped +unsigned long long +0 +- +read-only +messages"
           --describe pipeline.FrameQueue)
# The same for tools, read back by Python's own JSON reader.
expect_run(0 "" --describe pipeline.FrameQueue --json)
file(WRITE "${WORK_DIR}/queue.json" "${out}")
execute_process(
    COMMAND python3 -c [=[
import json, sys
d = json.load(open(sys.argv[1]))
p = {q["name"]: q for q in d["properties"]}
assert d["type"] == "pipeline.FrameQueue", d
assert p["capacity"]["minimum"] == "1" and p["capacity"]["maximum"] == "1048576", p
assert p["policy"]["choices"] == ["block", "drop-oldest", "drop-newest"], p
assert p["policy"]["changeable_while_running"] == "true", p
assert p["received"]["read_only"] == "true" and "minimum" not in p["received"], p
]=] "${WORK_DIR}/queue.json"
    RESULT_VARIABLE rc ERROR_VARIABLE err TIMEOUT 60)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "--describe --json:\n${out}\n${err}")
endif()
expect_run(2 "--json goes with --describe only" "${line}" --json)
expect_run(0 "inputs:\n  poses  pipeline::Pose  poses to measure\n.*label +std::string +\"\" +- +live +put in front"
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

# With --duration the pipeline runs: the picture once it has started and again after the
# stop, with the counters the run ended with; --print-tree likewise.
expect_run(0 "starting -> running\n.*running -> stopping" "${DESCRIPTION}" --duration 1
           --source.rate 50 --sink.interval 0.25 --dot - --print-tree)
string(REGEX MATCHALL "digraph nubelo \\{" pictures "${out}")
string(REGEX MATCHALL "property received = [0-9]+" trees "${out}")
list(LENGTH pictures count)
list(LENGTH trees tree_count)
if(NOT count EQUAL 2 OR NOT tree_count EQUAL 2 OR NOT out MATCHES "\\[pipeline\\] frames")
    message(FATAL_ERROR "not the tree before and after a run:\n${out}")
endif()
list(GET trees 1 last)
string(FIND "${out}" "digraph nubelo {" at REVERSE)
string(SUBSTRING "${out}" ${at} -1 picture)
if(NOT picture MATCHES "received\\\\ =\\\\ [1-9]" OR last MATCHES "= 0$")
    message(FATAL_ERROR "the last picture lacks the run's counters:\n${out}")
endif()
expect_run(0 "running -> stopping" "${line}" --duration 0.5 --dot "${WORK_DIR}/run.dot")
file(READ "${WORK_DIR}/run.dot" picture)
if(NOT picture MATCHES "^digraph nubelo \\{\n.*\\}\n$")
    message(FATAL_ERROR "unexpected DOT output:\n${picture}")
endif()

# Standard output carries only what was asked for; the library's lines go to standard
# error, or nowhere with -q.
expect_run(0 "" "${line}" --duration 0.5)
if(NOT err MATCHES "^load properties\n.*State changed: running -> stopping\n"
   OR out MATCHES "State changed|load properties" OR NOT out MATCHES "^\\[line\\] frames")
    message(FATAL_ERROR "library lines not on standard error alone:\n${out}\n---\n${err}")
endif()
foreach(args "${line};--duration;0.5;-q" "${line};--print-tree;--quiet" "--list;-q")
    expect_run(0 "" ${args})
    if(NOT err STREQUAL "" OR out STREQUAL "")
        message(FATAL_ERROR "${args}: -q leaves standard error:\n${err}")
    endif()
endforeach()
expect_run(0 "^nubelo-launch ${VERSION}\n$" --version)

# A listing that cannot be written is one line and status 1: on a full device, and into a
# pipe whose reader has gone (SIGPIPE at its default, as a shell leaves it).
find_program(PYTHON NAMES python3 REQUIRED)
set(closed_pipe "${PYTHON}" -c
    "import os, subprocess, sys\nr, w = os.pipe()\nos.close(r)\nsys.exit(subprocess.call(sys.argv[1:], stdout=w))")
foreach(args "${line};--dot;-" "${line};--print-tree" "--list" "--describe;pipeline.Rotator"
             "--version" "${DESCRIPTION};--duration;0.5;--dot;-")
    expect_full_stdout(${args})
    execute_process(COMMAND ${closed_pipe} "${PROGRAM}" ${args} RESULT_VARIABLE rc
                    ERROR_VARIABLE err TIMEOUT 60)
    if(NOT rc EQUAL 1 OR NOT err MATCHES
       "(^|\n)nubelo-launch: cannot write to standard output: Broken pipe\n")
        message(FATAL_ERROR "${args} into a closed pipe: exit ${rc}\n${err}")
    endif()
endforeach()

# The config file: written by the first run, read back by the next.
set(config "${WORK_DIR}/launch.json")
expect_run(0 "config file not found" "${DESCRIPTION}" --config "${config}" --print-tree)
file(READ "${config}" written)
if(NOT written MATCHES "\"source_rate\": \"30\"")
    message(FATAL_ERROR "unexpected config file:\n${written}")
endif()
string(REPLACE "\"source_rate\": \"30\"" "\"source_rate\": \"25\"" written "${written}")
file(WRITE "${config}" "${written}")
expect_run(0 "property rate = 25.*loading config file" "${DESCRIPTION}" --config "${config}"
           --print-tree)
# A one-line description publishes nothing: the file holds every node's settings, nested by
# node, and gives them back; the command line wins over the file.
set(config "${WORK_DIR}/line.json")
expect_run(0 "config file not found" "${line}" --config "${config}" --print-tree)
file(READ "${config}" written)
if(NOT written MATCHES "\"src\": {[^}]*\"rate\": \"50\"")
    message(FATAL_ERROR "the one-line pipeline's settings are not in the config file:\n${written}")
endif()
file(WRITE "${config}" "{\"src\": {\"rate\": \"5\"}}")
expect_run(0 "node src\n.*property rate = 5\n" "${line}" --config "${config}" --print-tree)
expect_run(0 "node src\n.*property rate = 7\n" "${line}" --config "${config}" --src.rate 7
           --print-tree)
# A key that names no property is named; a bad value names its key.
file(WRITE "${config}" "{\"src\": {\"rat\": \"5\"}}")
expect_run(0 "config file [^\n]*line.json: no property src.rat\n" "${line}" --config "${config}"
           --print-tree)
file(WRITE "${config}" "{\"src\": {\"rate\": \"fast\"}}")
set(fast "property src.rate: \"fast\" is not allowed \\(a number, 0.01 to 1000\\)")
expect_run(2 "bad value in config file [^\n]*line.json: property \"src.rate\": ${fast}"
           "${line}" --config "${config}" --print-tree)
# A queue's counters published on the root: never written, so the next run loads the file.
file(WRITE "${WORK_DIR}/counters.json" [=[
{"nodes": {"q": {"type": "pipeline.FrameQueue"}, "src": {"type": "pipeline.FrameSource"}},
 "connections": [["src.frames", "q.in"]],
 "publications": [{"child": "q", "prefix": "q_"}]}
]=])
set(config "${WORK_DIR}/counters-config.json")
foreach(run 1 2)
    expect_run(0 "property q_dropped = 0" "${WORK_DIR}/counters.json" --config "${config}"
               --print-tree)
endforeach()
file(READ "${config}" written)
if(NOT written MATCHES "\"q_capacity\": \"8\"" OR written MATCHES "dropped|received|level")
    message(FATAL_ERROR "unexpected config file for the queue's counters:\n${written}")
endif()

# Ctrl-C and SIGTERM quit a run without a duration cleanly.
find_program(TIMEOUT timeout REQUIRED)
foreach(signal INT TERM)
    set(run_env "${TIMEOUT}" --preserve-status -s ${signal} 3)
    expect_run(0 "starting -> running\n.*running -> stopping" "${line}")
    unset(run_env)
endforeach()

# A node that refuses to start; a number out of range is refused before anything runs.
expect_run(1 "pub: no endpoint set \\(property endpoint\\)\n.*nubelo-launch: the pipeline did not start"
           "pub=net.IntPublisher")
expect_run(2 "load properties\nnubelo-launch: bad value for --src.rate: property src.rate: \"0\" is not allowed \\(0.01 to 1000\\)\n$"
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
expect_run(2 "bad value for --src.rate: ${fast}" "${line}" --src.rate fast)
expect_run(2 "bad value for --duration: \"-1\"" "${line}" --duration -1)
expect_run(2 "bad value for --duration: \"soon\"" "${line}" --duration soon)
expect_run(2 "option --dot needs a value" "${line}" --dot)
expect_run(2 "unexpected argument \"more\"" "${line}" more)
expect_run(2 "no pipeline description given" --duration 1)
# What --list and --describe would ignore, and an option without a description.
foreach(refusal
        "unexpected argument \"pipeline.Reporter\": --describe takes one node type|--describe;pipeline.Rotator;pipeline.Reporter"
        "unexpected argument \"extra\": --list takes no argument|--list;extra"
        "--duration does not go with --list|--list;--duration;1"
        "--dot does not go with --describe|--describe;pipeline.Rotator;--dot;x.dot"
        "command line: unrecognised option '--src.rate'|--describe;pipeline.Rotator;--src.rate;5"
        "command line: unrecognised option '--lsit'|--lsit")
    string(REPLACE "|" ";" fields "${refusal}")
    list(GET fields 0 pattern)
    list(REMOVE_AT fields 0)
    expect_run(2 "${pattern}" ${fields})
endforeach()
expect_run(0 "Usage: nubelo-launch DESCRIPTION" --help)
expect_run(0 "Usage: nubelo-launch.*--src.rate" --help "${line}" --src.rate 5)
