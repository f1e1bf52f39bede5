"""Helpers shared by the guest tests and their fixtures."""

from __future__ import annotations

import time

import pytest

# The CDC-ACM device made from dummy_hcd and a usb_f_acm gadget.
GADGET = {"vid": 0x1D6B, "pid": 0x0104, "device_class": 2, "manufacturer": "tessul bench",
          "product": "CDC ACM gadget", "serial": "TSACM1"}


def wait_until(condition, timeout: float, what: str, step: float = 0.05):
    """Polls `condition` until it gives something true; fails after `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"{what}: not within {timeout} s")
        time.sleep(step)
