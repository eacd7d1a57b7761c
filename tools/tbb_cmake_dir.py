"""Prints the directory of TBBConfig.cmake from the tbb-devel package of the
running Python environment (exit 1 when it is not installed)."""
import importlib.metadata
import pathlib
import sys

try:
    dist = importlib.metadata.distribution("tbb-devel")
except importlib.metadata.PackageNotFoundError:
    sys.exit(1)
for f in dist.files or []:
    if f.name == "TBBConfig.cmake":
        print(pathlib.Path(dist.locate_file(f)).resolve().parent)
        sys.exit(0)
sys.exit(1)
