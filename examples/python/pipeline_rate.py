#!/usr/bin/env python3
"""Runs the example pipeline from Python, taps its frames and plots their rate.

    PYTHONPATH=build/release/python python3 examples/python/pipeline_rate.py [SECONDS] [PNG]

Each frame arrives as a nubelo.Frame whose `pixels` is a NumPy array over the frame's own
pool block. The rate per 100 ms window is saved as a small PNG plot (matplotlib, from
Debian's python3-matplotlib: `scripts/install-deps --examples`); without matplotlib the
figures are printed and the plot is skipped.
"""
import sys
import time

import nubelo


def main() -> int:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0
    png = sys.argv[2] if len(sys.argv) > 2 else "pipeline_rate.png"

    loaded, failures = nubelo.load_node_libraries()
    for path, message in failures:
        print(f"warning: {path}: {message}", file=sys.stderr)
    root = nubelo.create_node("pipeline.Pipeline")
    root.properties["source_rate"].value = 60

    arrivals = []
    brightness = []

    def on_frame(frame: nubelo.Frame) -> None:
        # Called on the source's thread with the GIL taken: keep it short.
        arrivals.append(time.monotonic())
        brightness.append(float(frame.pixels.mean()))

    with root.output("source.frames").subscribe(on_frame):
        nubelo.run(root, duration=seconds)  # Ctrl-C stops the pipeline cleanly

    if not arrivals:
        print("no frames arrived", file=sys.stderr)
        return 1
    start = arrivals[0]
    window = 0.1
    bins = [0] * (int((arrivals[-1] - start) / window) + 1)
    for t in arrivals:
        bins[int((t - start) / window)] += 1
    rates = [count / window for count in bins]
    print(f"{len(arrivals)} frames in {arrivals[-1] - start:.2f} s, "
          f"mean brightness {sum(brightness) / len(brightness):.1f}")

    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed (scripts/install-deps --examples): no plot; "
              f"rates per {window:.1f} s: {rates}")
        return 0
    fig, ax = plt.subplots(figsize=(5, 2.5), dpi=100)
    ax.plot([i * window for i in range(len(rates))], rates, drawstyle="steps-post")
    ax.set_xlabel("seconds")
    ax.set_ylabel("frames per second")
    ax.set_title("example pipeline, tapped from Python")
    fig.tight_layout()
    fig.savefig(png)
    print(f"plot saved to {png}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
