"""The committed character tables and normalization data are what the generator
makes from the pinned Unicode data (run where the `unicode` extra and ICU's
gennorm2 and icupkg are installed, as `make unicode-tables` installs them)."""

from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def test_generated_files_are_current():
    pytest.importorskip("unicodedataplus", reason="the unicode extra (unicodedataplus) is not installed")
    if shutil.which("gennorm2") is None or shutil.which("icupkg") is None:
        pytest.skip("ICU's gennorm2 and icupkg (icu-devtools) are not installed")
    result = subprocess.run([sys.executable, str(ROOT / "tools" / "gen_unicode_tables.py"), "--check"],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
