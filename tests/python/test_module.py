"""Import, publication and the documented Python surface of the module."""

import inspect
import os

import pytest

import tessul
from support import stub
from tessul import CancellationToken, DeviceMatch, Transport

# Every public name, in the order the import adds it.
PUBLIC_ORDER = stub.all_names()
CORE = ["Transport", "DeviceMatch", "CancellationToken", "local_subnets"]
DISCOVERY_CLASSES = ["SerialDiscovery", "UsbDiscovery", "TcpDiscovery"]
INTERPRETER_ATTRS = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}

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
    ("obj", "text_signature"),
    [
        (DeviceMatch, "(transport, address, response=None, info=None)"),
        (Transport, None),
        (CancellationToken, "()"),
        (CancellationToken.cancel, "($self)"),
        (CancellationToken.is_cancelled, "($self)"),
        (CancellationToken.reset, "($self)"),
        (tessul.local_subnets, "(max_prefix=24)"),
    ],
    ids=lambda v: getattr(v, "__qualname__", None) if callable(v) else None,
)
def test_docstrings_and_text_signatures(obj, text_signature):
    assert obj.__text_signature__ == text_signature
    assert obj.__doc__ == stub.doc(obj.__qualname__)


@pytest.mark.parametrize("name", stub.documented())
def test_every_docstring_and_text_signature_is_the_stubs(name):
    """The stub's docstrings are the module's own, word for word, and the text
    signature of each callable is the one its definition in the stub implies."""
    obj = stub.runtime(name)
    assert obj.__doc__ == stub.doc(name)
    if hasattr(obj, "__text_signature__"):
        assert obj.__text_signature__ == stub.text_signature(name)


def test_the_stub_documents_every_public_name_method_and_attribute():
    public = []
    for name in tessul.__all__:
        public.append(name)
        obj = getattr(tessul, name)
        if isinstance(obj, type):
            public += [f"{name}.{m}" for m, v in vars(obj).items() if not m.startswith("_")
                       and (inspect.isroutine(v) or inspect.isdatadescriptor(v))]
    assert set(public) <= set(stub.documented())


@pytest.mark.parametrize("method", ["discover", "discover_streaming", "discover_async", "watch"])
@pytest.mark.parametrize("cls", DISCOVERY_CLASSES)
def test_discovery_methods_document_their_errors_in_one_paragraph(cls, method):
    doc = getattr(getattr(tessul, cls), method).__doc__
    assert doc == stub.doc(f"{cls}.{method}")
    description, heading, errors = doc.partition("\n\n# Errors\n\n")
    assert description and heading, doc
    assert errors.strip() and "\n\n" not in errors.strip()  # one paragraph


def test_bus_params_docstring_is_one_sentence_after_the_signature():
    assert DeviceMatch.bus_params.__text_signature__ == "($self)"
    doc = DeviceMatch.bus_params.__doc__
    assert doc.startswith("Return the keyword arguments")
    assert doc.endswith(".") and doc.count(".") == 1 and "\n" not in doc


@pytest.mark.parametrize("name", ["transport", "address", "response", "info", "baud_rate", "host",
                                  "port", "vendor_id", "product_id", "is_hid"])
def test_device_match_attribute_docstrings(name):
    assert inspect.getattr_static(DeviceMatch, name).__doc__ == stub.doc(f"DeviceMatch.{name}")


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
