"""The README's Python blocks, run as a user pastes them: one after another in
one interpreter session, each using what the blocks before it left behind.
pandas, which one block uses, is a test dependency (not one of vexal's)."""
import re
import warnings
from pathlib import Path

import numpy as np

README = Path(__file__).resolve().parents[2] / "README.md"


def python_blocks():
    return re.findall(r"^```python\n(.*?)^```\n", README.read_text(encoding="utf-8"), flags=re.S | re.M)


def test_readme_python_blocks_run_in_order_and_use_what_they_should():
    blocks = python_blocks()
    assert len(blocks) >= 4, "the README's Python blocks were not found"
    session = {}
    quick_y = None
    with warnings.catch_warnings():
        # A block that passes categories in the wrong order warns: fail on it.
        warnings.simplefilter("error", UserWarning)
        for number, block in enumerate(blocks, 1):
            exec(compile(block, f"README.md, Python block {number}", "exec"), session)
            if quick_y is None and "result" in session:
                quick_y = session["y"].copy()  # the quick start's response (a later block rebinds y)

    # The quick start: its result belongs to its own categories and response.
    result, worker, firm, year = (session[k] for k in ("result", "worker", "firm", "year"))
    assert result.converged
    assert result.demeaned.shape == quick_y.shape

    # The split of x into factors uses the quick start's level counts: the
    # pieces put together give the fitted values of the quick start.
    x_worker, x_firm, x_year = (session[k] for k in ("x_worker", "x_firm", "x_year"))
    assert (len(x_worker), len(x_firm), len(x_year)) == (worker.max() + 1, firm.max() + 1, year.max() + 1)
    fitted = x_worker[worker] + x_firm[firm] + x_year[year]
    assert np.linalg.norm(fitted - (quick_y - result.demeaned)) <= 1e-6 * np.linalg.norm(quick_y)

    # The batch and the regression on its demeaned columns.
    assert abs(session["slope"] - 0.5) < 0.05

    # The pandas block: a small frame with a missing value, coded and solved.
    frame = session["df"]
    assert frame.isna().any().any(), "the pandas example should show a missing value"
    codes = session["df_categories"]
    assert codes.dtype == np.uint32 and codes.flags.f_contiguous and codes.shape == (len(frame), 3)
    assert session["df_result"].converged
