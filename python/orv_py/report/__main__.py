"""python -m orv_py.report RUN_DB [--run ID] -o report.html"""

import argparse
import sys

from ..rundb import RunDatabaseError
from . import write_report


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m orv_py.report",
        description="Write a self-contained HTML report of one run of an ORV run database.")
    parser.add_argument("run_db", metavar="RUN_DB", help="the run database (the visualdb file of a fit)")
    parser.add_argument("--run", type=int, default=None, metavar="ID", help="run id (default: the latest run)")
    parser.add_argument("-o", "--output", required=True, metavar="REPORT_HTML", help="the HTML file to write")
    parser.add_argument("--feature-names", default=None, metavar="NAMES",
                        help="comma-separated feature names (the database stores column numbers only)")
    args = parser.parse_args(argv)
    names = None if args.feature_names is None else [n.strip() for n in args.feature_names.split(",")]
    try:
        out = write_report(args.run_db, args.output, args.run, feature_names=names)
    except (OSError, RunDatabaseError, ValueError) as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 1
    print(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
