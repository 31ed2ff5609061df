# SPDX-License-Identifier: Apache-2.0
"""pytest plugin (-p xan_suite_outcomes) for comparing one test suite's runs:
writes each test's outcome, as pytest's own summary counts it, to the file
$XAN_SUITE_OUTCOMES when the session ends, one line per test, sorted:
<node id> TAB <outcome>[: <skip or xfail reason>][, <next outcome>...]
(a test that passed and then failed in teardown has "passed, error")."""
import os

_config = None
_outcomes = {}


def _reason(report):
    if hasattr(report, "wasxfail"):
        return report.wasxfail
    if report.skipped and isinstance(report.longrepr, tuple):
        return report.longrepr[2]
    return ""


def _record(nodeid, category, reason):
    text = category + (": " + reason if reason else "")
    _outcomes.setdefault(nodeid, []).append(" ".join(text.split()))


def pytest_configure(config):
    global _config
    _config = config


def pytest_collectreport(report):
    if report.failed:
        _record(report.nodeid, "error", "collection")


def pytest_runtest_logreport(report):
    status = _config.hook.pytest_report_teststatus(report=report, config=_config)
    category = status[0]
    if category:
        _record(report.nodeid, category, _reason(report))


def pytest_sessionfinish(session):
    path = os.environ.get("XAN_SUITE_OUTCOMES")
    if not path:
        return
    with open(path, "w", encoding="utf-8", errors="backslashreplace") as out:
        for nodeid in sorted(_outcomes):
            out.write(nodeid + "\t" + ", ".join(_outcomes[nodeid]) + "\n")
