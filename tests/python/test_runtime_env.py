"""The shared runtime built at import: worker count, thread names and the one log
event, each observed in a fresh interpreter."""

import logging
import os

import pytest

LOG_MESSAGE = "TESSUL_WORKER_THREADS is set but could not be parsed; using default"


def default_workers() -> int:
    return min(len(os.sched_getaffinity(0)), 2)


def test_default_worker_count_is_at_most_two(fresh_import):
    report = fresh_import()
    assert len(report["threads"]) == default_workers()
    assert report["events"] == []


def test_single_cpu_process_gets_one_worker(fresh_import):
    report = fresh_import(pin_one_cpu=True)
    assert len(report["threads"]) == 1


@pytest.mark.parametrize(("value", "workers"), [("+4", 4), ("1", 1), ("7", 7), ("003", 3)])
def test_worker_count_from_environment(fresh_import, value, workers):
    report = fresh_import(env={"TESSUL_WORKER_THREADS": value})
    assert len(report["threads"]) == workers
    assert report["events"] == []


@pytest.mark.parametrize(
    ("value", "error"),
    [
        (" 4", "invalid digit found in string"),
        ("4 ", "invalid digit found in string"),
        ("4x", "invalid digit found in string"),
        ("-1", "invalid digit found in string"),
        ("+", "invalid digit found in string"),
        ("++4", "invalid digit found in string"),
        ("", "cannot parse integer from empty string"),
        ("18446744073709551616", "number too large to fit in target type"),
    ],
)
def test_unparseable_worker_count_uses_default_and_logs(fresh_import, value, error):
    report = fresh_import(env={"TESSUL_WORKER_THREADS": value})
    assert len(report["threads"]) == default_workers()
    assert report["events"] == [
        {
            "logger": "tessul.runtime",
            "level": logging.DEBUG,
            "message": LOG_MESSAGE,
            "value": value,
            "error": error,
            "target": "tessul::runtime",
        }
    ]


def test_worker_count_that_is_not_utf8_is_ignored_silently(fresh_import):
    report = fresh_import(env={"TESSUL_WORKER_THREADS": b"4\xff"})
    assert len(report["threads"]) == default_workers()
    assert report["events"] == []


def test_log_event_is_discarded_without_configured_logging(python_subprocess):
    result = python_subprocess("import tessul", env={"TESSUL_WORKER_THREADS": "4x"})
    assert result.returncode == 0
    assert (result.stdout, result.stderr) == ("", "")


# Eight workers make a thread that is still unnamed after the import very likely to
# be seen.
@pytest.mark.parametrize(
    ("name", "expected"),
    [(None, "tessul-worker"), ("probe-rt", "probe-rt"), ("", ""), (b"\xffx", "tessul-worker")],
    ids=["default", "custom", "empty", "not-utf8"],
)
def test_every_worker_carries_the_thread_name_when_import_returns(fresh_import, name, expected):
    env = {"TESSUL_WORKER_THREADS": "8"}
    if name is not None:
        env["TESSUL_THREAD_NAME"] = name
    report = fresh_import(env=env)
    assert report["threads"] == [expected] * 8
