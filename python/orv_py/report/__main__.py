"""python -m orv_py.report RUN_DB [--run ID] -o report.html"""

import argparse
import sys

from . import MAX_STEPS, MAX_TREES, write_report


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m orv_py.report",
        description="Write a self-contained HTML report of one run of an ORV run database.")
    parser.add_argument("run_db", metavar="RUN_DB", help="the run database (the visualdb file of a fit)")
    parser.add_argument("--run", type=int, default=None, metavar="ID", help="run id (default: the latest run)")
    parser.add_argument("-o", "--output", required=True, metavar="REPORT_HTML", help="the HTML file to write")
    parser.add_argument("--feature-names", default=None, metavar="NAMES",
                        help="comma-separated feature names (the database stores column numbers only)")
    parser.add_argument("--all-trees", action="store_true",
                        help=f"embed the course of every tree and action (by default at most {MAX_TREES} "
                             f"evenly spaced trees of at most {MAX_STEPS} actions each); the report then "
                             "grows with the run")
    parser.add_argument("--full-paths", action="store_true",
                        help="name the run database by its full path (by default only its file name, also in "
                             "the hyperparameters, so that the report holds no path of this machine)")
    args = parser.parse_args(argv)
    names = None if args.feature_names is None else [n.strip() for n in args.feature_names.split(",")]
    try:
        out = write_report(args.run_db, args.output, args.run, feature_names=names, all_trees=args.all_trees,
                           full_paths=args.full_paths)
    except (OSError, ValueError) as exc:  # RunDatabaseError is a ValueError
        # One line, whatever the file's text holds; 2 like argparse's own usage errors.
        message = str(exc).replace("\r", "\\r").replace("\n", "\\n")
        print(f"error: {message}", file=sys.stderr)
        return 2
    print(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
