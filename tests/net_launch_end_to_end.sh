#!/bin/bash
# The README's two-process pipeline, as a user runs it: the frame source and its publisher
# in one nubelo-launch, the subscriber, the rotator and the reporter in another; over ipc
# (the source binds) and over tcp loopback (the sink binds a port of ZeroMQ's choice, so
# that parallel runs never collide); and a port out of range, refused. Every process is
# bounded by timeout.
#
#   net_launch_end_to_end.sh NUBELO_LAUNCH WORK_DIR
set -u
launch=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
failed=0

fail() {
    echo "FAILED: $*"
    failed=1
}

# run_pair NAME SOURCE_LINE SINK_LINE: starts the sink, then the source; with a sink line
# that binds "*", the source's "ENDPOINT" is replaced by what the sink bound.
run_pair() {
    local name=$1 source_line=$2 sink_line=$3
    timeout 60 "$launch" "$sink_line" --duration 5 >"$work/$name-sink.txt" 2>&1 &
    local sink=$!
    if [[ $source_line == *ENDPOINT* ]]; then
        local bound=""
        for _ in $(seq 1 600); do
            bound=$(sed -n 's/^sub: bound to \(.*\)$/\1/p' "$work/$name-sink.txt")
            [[ -n $bound ]] && break
            sleep 0.1
        done
        [[ -n $bound ]] || fail "$name: the sink wrote no bound endpoint"
        source_line=${source_line//ENDPOINT/$bound}
    fi
    timeout 60 "$launch" "$source_line" --duration 3 >"$work/$name-source.txt" 2>&1
    local source_rc=$?
    wait "$sink"
    local sink_rc=$?
    [[ $source_rc == 0 ]] || fail "$name: source exit $source_rc"
    [[ $sink_rc == 0 ]] || fail "$name: sink exit $sink_rc"
    grep -Eq "^\[$name\] frames 0*[1-9][0-9]*  fps" "$work/$name-sink.txt" ||
        fail "$name: no frames reached the sink"
    grep -q "rejected a frame" "$work/$name-sink.txt" && fail "$name: frames rejected"
    if [[ $failed != 0 ]]; then
        echo "--- source:"; cat "$work/$name-source.txt"
        echo "--- sink:"; cat "$work/$name-sink.txt"
    fi
}

ipc="ipc://$work/frames"
run_pair ipc \
    "src=pipeline.FrameSource rate=50 ! pub=pipeline.FramePublisher endpoint=$ipc" \
    "sub=pipeline.FrameSubscriber endpoint=$ipc ! rot=pipeline.Rotator ! sink=pipeline.Reporter label=ipc interval=0.5"
run_pair tcp \
    "src=pipeline.FrameSource rate=50 ! pub=pipeline.FramePublisher endpoint=ENDPOINT bind=false" \
    "sub=pipeline.FrameSubscriber endpoint=tcp://127.0.0.1:* bind=true ! rot=pipeline.Rotator ! sink=pipeline.Reporter label=tcp interval=0.5"
# A tcp port ZeroMQ would cut to 16 bits is refused at start, with the one line that names
# the node and the endpoint, and the run ends with an error instead of running.
for endpoint in tcp://127.0.0.1:99999 tcp://127.0.0.1:-1 tcp://127.0.0.1:131073; do
    timeout 60 "$launch" "src=pipeline.FrameSource ! pub=pipeline.FramePublisher endpoint=$endpoint" \
        --duration 1 >"$work/port.txt" 2>&1
    rc=$?
    [[ $rc == 1 ]] || fail "$endpoint: exit $rc, not 1"
    grep -q "^pub: cannot bind $endpoint: the port must be a number from 1 to 65535" "$work/port.txt" ||
        { fail "$endpoint: no line naming the node and the endpoint"; cat "$work/port.txt"; }
done
exit $failed
