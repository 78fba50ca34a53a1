"""The benchmark's one way of comparing: rounds in which every peer runs
once, in an order that turns from round to round, and the medians of the
rounds' own ratios or differences with their interquartile range; and
which JDK a peer runs on."""

import re
import statistics
from pathlib import Path


def stats(xs):
    return statistics.median(xs), min(xs), max(xs)


def rounds(variants, n):
    """Runs n rounds of every variant once, the order turned by one from
    round to round; returns name -> samples, one per round."""
    out = {name: [] for name in variants}
    names = list(variants)
    for r in range(n):
        k = r % len(names)
        for name in names[k:] + names[:k]:
            out[name].append(variants[name]())
    return out


def quartiles(xs):
    q1, q2, q3 = statistics.quantiles(xs, n=4, method="inclusive")
    return q2, q1, q3


def paired_ratio(xs, ys):
    """The median of the rounds' ratios x / y, with their quartiles."""
    return quartiles([x / y for x, y in zip(xs, ys)])


def paired_difference(xs, ys):
    return quartiles([x - y for x, y in zip(xs, ys)])


def fmt(s):
    return f"{s[0]:.2f} ({s[1]:.2f}–{s[2]:.2f})"


def fmt3(s):
    return f"{s[0]:.3f} ({s[1]:.3f}–{s[2]:.3f})"


def major(home):
    """The feature version of the JDK at home, from its release file; or None."""
    try:
        text = (Path(home) / "release").read_text()
    except OSError:
        return None
    m = re.search(r'^JAVA_VERSION="(?:1\.)?(\d+)', text, re.M)
    return int(m.group(1)) if m else None
