"""Print the requirements of the named optional-dependency groups of pyproject.toml."""
import pathlib
import sys
import tomllib

root = pathlib.Path(__file__).resolve().parent.parent
extras = tomllib.loads((root / "pyproject.toml").read_text())["project"]["optional-dependencies"]
print(" ".join(sorted({req for group in sys.argv[1:] for req in extras[group]})))
