#!/usr/bin/env python3
"""Checks what scripts/chaos.sh's run left in its output folder.

runs.txt:   "<installation> <task> <epoch seconds>[ end]" per run start and end
due.txt:    "<daily task> <due moment, epoch seconds>"
faults.txt: "<date> <time> <kind> <target>"

Counts per daily due moment the runs missed (no start) and doubled (more than
one start), per task the runs that overlapped (a run began while another run
of the same task had begun and not ended), and the interval runs that began
closer than the interval less its tolerance after the one before. Prints the
faults by kind and the anomalies by kind; exits 1 when there is an anomaly.
"""
import collections
import sys

INTERVAL = 60.0
TOLERANCE = 5.0       # a tenth of the period, at most 5 s
DAILY_SECONDS = 3.0   # what the daily script sleeps
MINUTE_SECONDS = 5.0  # what the interval script sleeps


def main(folder):
    starts = collections.defaultdict(list)  # task -> [(time, installation)]
    ends = collections.defaultdict(list)
    with open(f"{folder}/runs.txt") as runs:
        for line in runs:
            fields = line.split()
            if len(fields) < 3:
                continue
            who, task, at = fields[0], fields[1], float(fields[2])
            (ends if len(fields) > 3 and fields[3] == "end" else starts)[task].append((at, who))
    due = {}
    with open(f"{folder}/due.txt") as lines:
        for line in lines:
            task, at = line.split()
            due[task] = float(at)
    faults = collections.Counter()
    with open(f"{folder}/faults.txt") as lines:
        for line in lines:
            fields = line.split()
            if len(fields) >= 3 and fields[2] not in ("calm", "healed"):
                faults[fields[2]] += 1

    anomalies = collections.Counter()
    details = []
    for task, at in sorted(due.items()):
        count = len(starts.get(task, []))
        if count == 0:
            anomalies["missed"] += 1
            details.append(f"missed {task} due {at:.0f}")
        elif count > 1:
            anomalies["doubled"] += 1
            details.append(f"doubled {task}: {starts[task]}")
        elif starts[task][0][0] - at > 3600:
            anomalies["later than the hour"] += 1
    for task, begun in starts.items():
        length = MINUTE_SECONDS if task.startswith("m") else DAILY_SECONDS
        # A run's end line is its own installation's next end after its start;
        # a run without one (its service was killed) lasted at most its length.
        runs = []
        for at, who in sorted(begun):
            end = min((e for e, w in ends.get(task, []) if w == who and e >= at), default=at + length)
            runs.append((at, min(end, at + length + 2), who))
        for i, (at, end, who) in enumerate(runs):
            for other_at, _, other in runs[i + 1:]:
                if other_at < end:
                    anomalies["overlapping"] += 1
                    details.append(f"overlap {task}: {who} {at:.3f}-{end:.3f}, {other} from {other_at:.3f}")
        if task.startswith("m"):
            times = sorted(at for at, _ in begun)
            for a, b in zip(times, times[1:]):
                if b - a < INTERVAL - TOLERANCE:
                    anomalies["interval runs too close"] += 1
                    details.append(f"too close {task}: {a:.3f} then {b:.3f}")

    print(f"daily due moments: {len(due)}; interval runs: "
          f"{sum(len(v) for k, v in starts.items() if k.startswith('m'))}")
    print("faults by kind: " + (", ".join(f"{k} {v}" for k, v in sorted(faults.items())) or "none")
          + f" ({sum(faults.values())} in all)")
    print("anomalies by kind: " + (", ".join(f"{k} {v}" for k, v in sorted(anomalies.items())) or "none"))
    for line in details:
        print("  " + line)
    return 1 if anomalies else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
