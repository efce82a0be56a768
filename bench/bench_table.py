"""The one results table of the benchmarks.

A script declares its rows up front (a list of `Row`), measures, and hands its
figures to a `Results`. Run alone it prints the table; run with --machine (as
bench/run_all.py does) it writes each figure as one "BENCH-ROW {json}" line the
moment it is known, so a script that dies half-way still reports what it
measured and the runner can tell which rows did not run.
"""
import json
import signal
import sys
import traceback

from bench_common import BenchError

ROW_PREFIX = "BENCH-ROW "


class Target:
    """A bound on the figure or on the ratio figure/reference: op is "<=" or ">="."""

    def __init__(self, op, limit, on="figure", text=None):
        self.op, self.limit, self.on, self.text = op, limit, on, text

    def met(self, figure, ratio):
        value = ratio if self.on == "ratio" else figure
        if value is None:
            return None
        return value <= self.limit if self.op == "<=" else value >= self.limit

    def __str__(self):
        if self.text:
            return self.text
        limit = f"{self.limit:g}"
        return f"{self.op} {limit}×" if self.on == "ratio" else f"{self.op} {limit}"


class Row:
    """One planned line of the table.

    key: stable name used between a script and the runner; fmt: how the
    figure is written ("{:.1f} ms"); reference: what the figure is compared
    with in the same run (None when nothing is); target: a Target or None.
    """

    def __init__(self, key, label, fmt, reference=None, target=None):
        self.key, self.label, self.fmt, self.reference, self.target = key, label, fmt, reference, target


def cells(row, result):
    """The six cells of one row from its plan and its result (a dict with
    "figure" and "ref", or "not_run", or None when nothing came)."""
    if result is None:
        result = {"not_run": "no figure reported"}
    if "not_run" in result:
        return [row.label, "not run: " + result["not_run"], "", "", str(row.target or "-"), "no"]
    figure, ref = result["figure"], result.get("ref")
    ratio = figure / ref if ref not in (None, 0) else None
    ref_text = "-" if ref is None else f"{row.fmt.format(ref)} ({row.reference})"
    met = row.target.met(figure, ratio) if row.target else None
    met_text = "-" if met is None else ("yes" if met else "NO")
    return [row.label, row.fmt.format(figure), ref_text, "-" if ratio is None else f"{ratio:.2f}",
            str(row.target or "-"), met_text]


HEADERS = ["measurement", "our figure", "reference (same run)", "ratio", "target", "met?"]


def print_table(lines, legend=None, out=sys.stdout):
    """Prints rows of six cells as an aligned table; a long "not run" reason
    spills over the columns after it instead of widening them. legend:
    {reference name: what it is}, printed below."""
    widths = [len(h) for h in HEADERS]
    for line in lines:
        for i, cell in enumerate(line):
            if not cell.startswith("not run: "):
                widths[i] = max(widths[i], len(cell))
    right = {1, 2, 3}

    def fmt(line):
        parts = []
        for i, cell in enumerate(line):
            if cell.startswith("not run: "):
                parts.append(cell)
                break
            parts.append(cell.rjust(widths[i]) if i in right else cell.ljust(widths[i]))
        return "  ".join(parts).rstrip()

    print(fmt(HEADERS), file=out)
    print("  ".join("-" * w for w in widths), file=out)
    for line in lines:
        print(fmt(line), file=out)
    if legend:
        print(file=out)
        for name, text in legend.items():
            print(f"{name}: {text}", file=out)
    out.flush()


def parse_row_line(line):
    """The result a "BENCH-ROW" line carries (key plus figure and ref, or
    not_run), or None for any other line."""
    if not line.startswith(ROW_PREFIX):
        return None
    try:
        row = json.loads(line[len(ROW_PREFIX):])
    except ValueError:
        return None
    if not isinstance(row, dict) or not isinstance(row.get("key"), str):
        return None
    if isinstance(row.get("not_run"), str):
        return {"key": row["key"], "not_run": row["not_run"]}
    figure, ref = row.get("figure"), row.get("ref")
    if not isinstance(figure, (int, float)) or not (ref is None or isinstance(ref, (int, float))):
        return None
    return {"key": row["key"], "figure": figure, "ref": ref}


class Results:
    """Figures of one script against its planned rows."""

    def __init__(self, plan, machine, legend=None):
        self.plan, self.machine, self.legend, self.got = plan, machine, legend, {}

    def record(self, key, figure, ref=None):
        if key not in {r.key for r in self.plan}:
            raise KeyError(key)
        self.got[key] = {"figure": figure, "ref": ref}
        if self.machine:
            print(ROW_PREFIX + json.dumps({"key": key, "figure": figure, "ref": ref}), flush=True)

    def not_run(self, key, reason):
        self.got[key] = {"not_run": reason}
        if self.machine:
            print(ROW_PREFIX + json.dumps({"key": key, "not_run": reason}), flush=True)

    def finish(self, reason=None):
        """Marks every row without a figure as not run; returns the exit status."""
        missing = [r.key for r in self.plan if r.key not in self.got]
        for key in missing:
            self.not_run(key, reason or "no figure reported")
        if not self.machine:
            print_table([cells(r, self.got[r.key]) for r in self.plan], self.legend)
        return 1 if any("not_run" in v for v in self.got.values()) else 0


def _interrupt(signum, frame):
    raise KeyboardInterrupt


def run_script(plan, measure, legend=None, argv=None):
    """The main function of a benchmark script: measure(args, results) with
    the command line minus --machine; any failure becomes the "not run"
    reason of the rows still missing. Exits with 1 when a row did not run."""
    args = list(sys.argv[1:] if argv is None else argv)
    machine = "--machine" in args
    if machine:
        args.remove("--machine")
    results = Results(plan, machine, legend)
    reason = None
    signal.signal(signal.SIGTERM, _interrupt)  # so a stopped benchmark still cleans up after itself
    try:
        measure(args, results)
    except BenchError as e:
        reason = str(e)
    except SystemExit as e:
        reason = str(e.code) if e.code not in (None, 0) else "ended early"
    except KeyboardInterrupt:
        reason = "interrupted"
    except Exception as e:  # a fault in the benchmark itself: show where
        traceback.print_exc()
        reason = f"{type(e).__name__}: {e}"
    if reason:
        print("benchmark stopped: " + reason, file=sys.stderr)
    sys.exit(results.finish(reason))
