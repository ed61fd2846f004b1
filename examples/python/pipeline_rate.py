#!/usr/bin/env python3
"""Runs the example pipeline from Python, taps its frames and plots their rate.

    PYTHONPATH=build/release/python python3 examples/python/pipeline_rate.py [SECONDS] [PNG]

Each frame arrives as a nubelo.Frame whose `pixels` is a NumPy array over the frame's own
pool block. The rate per whole 100 ms window is saved as a small PNG plot (matplotlib, from
Debian's python3-matplotlib: `scripts/install-deps --examples`); without matplotlib the
figures are printed and the plot is skipped.
"""
import sys
import time

import nubelo


def window_rates(arrivals: list, window: float) -> list:
    """Frames per second in each whole window from the first arrival on.

    The last window, cut short by the end of the run, is left out: its few frames would
    read as a drop in the rate."""
    if not arrivals:
        return []
    start = arrivals[0]
    bins = [0] * int((arrivals[-1] - start) / window)
    for t in arrivals:
        i = int((t - start) / window)
        if i < len(bins):
            bins[i] += 1
    return [count / window for count in bins]


def plot(rates: list, window: float):
    """The rates as a step plot (a matplotlib figure). The y axis starts at 0, with room
    above the highest rate, so that a frame of jitter shows as the small change it is."""
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(5, 2.5), dpi=100)
    ax.plot([i * window for i in range(len(rates))], rates, drawstyle="steps-post")
    ax.set_ylim(0, max(rates, default=0) * 1.2 or 1)
    ax.set_xlabel("seconds")
    ax.set_ylabel("frames per second")
    ax.set_title("example pipeline, tapped from Python")
    fig.tight_layout()
    return fig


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
    window = 0.1
    rates = window_rates(arrivals, window)
    print(f"{len(arrivals)} frames in {arrivals[-1] - arrivals[0]:.2f} s, "
          f"mean brightness {sum(brightness) / len(brightness):.1f}")

    try:
        import matplotlib

        matplotlib.use("Agg")
    except ImportError:
        print("matplotlib is not installed (scripts/install-deps --examples): no plot; "
              f"rates per {window:.1f} s: {rates}")
        return 0
    plot(rates, window).savefig(png)
    print(f"plot saved to {png}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
