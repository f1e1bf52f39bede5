"""Import, publication and the documented Python surface of the module."""

import inspect
import os

import pytest

import tessul
from tessul import CancellationToken, DeviceMatch, Transport

# Every public name, in the order the import adds it.
PUBLIC_ORDER = [
    "Transport",
    "DeviceMatch",
    "CancellationToken",
    "SerialDiscovery",
    "UsbDiscovery",
    "TcpDiscovery",
    "local_subnets",
]
CORE = ["Transport", "DeviceMatch", "CancellationToken", "local_subnets"]
DISCOVERY_CLASSES = ["SerialDiscovery", "UsbDiscovery", "TcpDiscovery"]
INTERPRETER_ATTRS = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}

LOCAL_SUBNETS_DOC = (
    "Return CIDR strings for all active non-loopback IPv4 interfaces.\n"
    "\n"
    "This is the same list [`TcpDiscovery`] uses when no subnets are configured.\n"
    "Link-local (`169.254.x.x`) and loopback addresses are excluded. IPv6\n"
    "interfaces are skipped.\n"
    "\n"
    "`max_prefix` is the broadest subnet width auto-detection will widen *to*.\n"
    "Defaults to /24 (\u2264254 hosts). Must be in `[16, 32]`; values outside that\n"
    "range raise `ValueError` to prevent accidental /15-or-wider sweeps.\n"
    "\n"
    "# Errors\n"
    "\n"
    "Raises `ValueError` when `max_prefix` is outside `16..=32`."
)


def test_module_docstring():
    assert tessul.__doc__ == "Python extension module entry point."


def test_all_lists_the_published_names_in_import_order():
    assert type(tessul.__all__) is list
    assert set(CORE) <= set(tessul.__all__) <= set(PUBLIC_ORDER)
    assert tessul.__all__ == [n for n in PUBLIC_ORDER if n in tessul.__all__]
    # __all__ is created just before the first name is added, then each name is
    # added to __all__ and set on the module in turn.
    added = [k for k in vars(tessul) if k not in INTERPRETER_ATTRS]
    assert added == ["__all__", *tessul.__all__]


def test_all_seven_names_once_discovery_classes_exist():
    if not all(hasattr(tessul, n) for n in DISCOVERY_CLASSES):
        pytest.skip("the discovery classes are not built yet")
    assert tessul.__all__ == PUBLIC_ORDER


def test_dir_holds_only_public_names_and_interpreter_attributes():
    assert set(dir(tessul)) == INTERPRETER_ATTRS | {"__all__"} | set(tessul.__all__)
    assert len(dir(tessul)) == len(set(dir(tessul)))


@pytest.mark.parametrize("name", tessul.__all__)
def test_published_objects_live_under_their_own_name(name):
    obj = getattr(tessul, name)
    assert obj.__name__ == name
    assert obj.__module__ == "tessul"


@pytest.mark.parametrize(
    ("obj", "text_signature", "doc"),
    [
        (
            DeviceMatch,
            "(transport, address, response=None, info=None)",
            "A device found during discovery.",
        ),
        (Transport, None, "Which physical transport was used to discover the device."),
        (
            CancellationToken,
            "()",
            "Token that can be used to cancel ongoing discovery operations.",
        ),
        (CancellationToken.cancel, "($self)", "Cancel the operation."),
        (CancellationToken.is_cancelled, "($self)", "Check if cancellation has been requested."),
        (CancellationToken.reset, "($self)", "Reset the token for reuse."),
        (tessul.local_subnets, "(max_prefix=24)", LOCAL_SUBNETS_DOC),
    ],
    ids=lambda v: getattr(v, "__qualname__", None) if callable(v) else None,
)
def test_docstrings_and_text_signatures(obj, text_signature, doc):
    assert obj.__text_signature__ == text_signature
    assert obj.__doc__ == doc


def test_bus_params_docstring_is_one_sentence_after_the_signature():
    assert DeviceMatch.bus_params.__text_signature__ == "($self)"
    doc = DeviceMatch.bus_params.__doc__
    assert doc.startswith("Return the keyword arguments")
    assert doc.endswith(".") and doc.count(".") == 1 and "\n" not in doc


@pytest.mark.parametrize(
    ("name", "doc"),
    [
        ("transport", "Transport layer that found this device."),
        ("address", "Human-readable address: port path, `VID:PID`, or `IP:port`."),
        ("response", "Raw bytes returned by the device."),
        ("info", "Transport-specific metadata (baud rate, firmware response, hostname, \u2026)."),
        ("baud_rate", "For Serial transport: baud rate confirmed during discovery."),
        ("host", "For TCP transport: hostname or IP address part of the connection address."),
        ("port", "For TCP transport: port number part of the connection address."),
        ("vendor_id", "For USB transport: vendor ID as an integer."),
        ("product_id", "For USB transport: product ID as an integer."),
        (
            "is_hid",
            "For USB transport: True if the device reports HID class (0x03) at the device "
            "level.\n\nNote: devices that report HID only at the interface level will return "
            "False.",
        ),
    ],
)
def test_device_match_attribute_docstrings(name, doc):
    assert inspect.getattr_static(DeviceMatch, name).__doc__ == doc


@pytest.mark.parametrize(
    ("obj", "signature"),
    [
        (DeviceMatch, "(transport, address, response=None, info=None)"),
        (CancellationToken, "()"),
        (CancellationToken.cancel, "(self, /)"),
        (CancellationToken.is_cancelled, "(self, /)"),
        (CancellationToken.reset, "(self, /)"),
        (DeviceMatch.bus_params, "(self, /)"),
        (tessul.local_subnets, "(max_prefix=24)"),
    ],
    ids=lambda v: getattr(v, "__qualname__", None) if callable(v) else None,
)
def test_inspect_signature(obj, signature):
    sig = inspect.signature(obj)
    assert str(sig) == signature
    if obj is tessul.local_subnets:
        (param,) = sig.parameters.values()
        assert param.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert param.default == 24


def test_second_import_reuses_runtime_and_classes(python_subprocess):
    result = python_subprocess(
        """
        import os, sys
        import tessul as first
        threads = len(os.listdir("/proc/self/task"))
        del sys.modules["tessul"]
        os.environ["TESSUL_WORKER_THREADS"] = "5"
        import tessul as second
        assert second is not first
        assert len(os.listdir("/proc/self/task")) == threads, "runtime built twice"
        assert second.__all__ == first.__all__
        assert second.__all__ is not first.__all__
        for name in first.__all__:
            if name != "local_subnets":
                assert getattr(second, name) is getattr(first, name), name
        assert second.Transport.Tcp is first.Transport.Tcp
        """
    )
    assert result.returncode == 0, result.stderr


def test_zero_workers_fails_import_with_internal_fault(python_subprocess):
    result = python_subprocess(
        """
        import os, sys, time
        caught_as_exception = False
        fault = None
        try:
            import tessul
        except Exception:
            caught_as_exception = True
        except BaseException as e:
            fault = e
        assert not caught_as_exception
        assert type(fault).__name__ == "InternalFault", repr(fault)
        assert type(fault).__bases__ == (BaseException,)
        assert str(fault) == "Worker threads cannot be set to 0"
        assert "tessul" not in sys.modules
        assert os.listdir("/proc/self/task") == [str(os.getpid())]

        # A later import builds the runtime; the thread name was fixed by the
        # first attempt.
        os.environ["TESSUL_WORKER_THREADS"] = "3"
        os.environ["TESSUL_THREAD_NAME"] = "second-name"
        import tessul
        others = [t for t in os.listdir("/proc/self/task") if int(t) != os.getpid()]
        assert len(others) == 3
        deadline = time.monotonic() + 5
        while True:
            names = {open(f"/proc/self/task/{t}/comm").read().strip() for t in others}
            if names == {"first-name"} or time.monotonic() > deadline:
                break
            time.sleep(0.01)
        assert names == {"first-name"}, names
        """,
        env={"TESSUL_WORKER_THREADS": "0", "TESSUL_THREAD_NAME": "first-name"},
    )
    assert result.returncode == 0, result.stderr


def test_zero_workers_uncaught_ends_the_interpreter(python_subprocess):
    result = python_subprocess("import tessul", env={"TESSUL_WORKER_THREADS": "0"})
    assert result.returncode != 0
    assert "InternalFault: Worker threads cannot be set to 0" in result.stderr


def test_runtime_that_cannot_start_threads_fails_import_with_os_text(python_subprocess):
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("an address-space limit conflicts with AddressSanitizer's reservations")
    pytest.importorskip("resource")
    result = python_subprocess(
        """
        import errno, os, resource, sys

        def vm_size():
            with open("/proc/self/status") as f:
                for line in f:
                    if line.startswith("VmSize:"):
                        return int(line.split()[1]) * 1024

        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        limit = vm_size() + 96 * 2**20
        if hard != resource.RLIM_INFINITY and hard < limit:
            sys.exit(77)
        # Thread stacks of 2 MiB soon exhaust the address space left.
        resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
        try:
            import tessul
        except RuntimeError as e:
            error = e
        else:
            raise AssertionError("import succeeded")
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        assert type(error) is RuntimeError
        assert str(error) in {os.strerror(n) for n in errno.errorcode}, str(error)
        assert "tessul" not in sys.modules
        # Threads started before the failure are gone again.
        assert os.listdir("/proc/self/task") == [str(os.getpid())]

        os.environ["TESSUL_WORKER_THREADS"] = "1"
        import tessul
        assert len(os.listdir("/proc/self/task")) == 2
        """,
        env={"TESSUL_WORKER_THREADS": "100000"},
    )
    if result.returncode == 77:
        pytest.skip("the hard address-space limit is too low to run this check")
    assert result.returncode == 0, result.stderr
